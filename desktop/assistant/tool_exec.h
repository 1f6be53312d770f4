#pragma once
// Running the assistant's tool calls and the action history (actions.json).

#include <functional>
#include <string>
#include <string_view>

#include "support/context.h"
#include "support/json.h"
#include "support/result.h"

namespace kelo {

struct App;
struct ChatInput;  // the turn's decoded chat request

inline constexpr const char* kActionsFileName = "actions.json";
inline constexpr size_t kMaxActions = 300;

// One tool call as shown to the user and kept in the history. Status is
// "working" while the tool runs, then "done" or "failed"; time is when the
// call started (UTC, RFC 3339 with fractional seconds).
struct ActionEvent {
  std::string id;  // the model's call_id
  std::string tool;
  std::string label;
  std::string status;
  std::string time;
  std::string view;     // the page section to show afterwards, or ""
  std::string draftID;  // a publishing draft to open for review, or ""
};

// "view" and "draft_id" are left out when empty.
void to_json(Json& out, const ActionEvent& event);
void to_json(OrderedJson& out, const ActionEvent& event);
// Unknown members ignored, missing ones empty, wrong types fail.
bool decodeActionEvent(const Json& value, ActionEvent& out);

// One action of the clips worker's assistant API: the worker's reply or a
// failure text for the user.
using StudioAction = std::function<Result<Json>(const Context&, std::string_view action, const Json& arguments)>;

// Runs one tool call: the result value (any JSON) or the failure text, which
// goes back to the model. Sets the event's label (and view or draft id where
// the tool has one). The studio tools and kelo_status act through the studio
// bridge of the clips worker.
Result<Json> executeTool(const Context& ctx, App& app, const std::string& name, const std::string& argumentsText,
                         ActionEvent& event, const ChatInput& input);
// The same with the studio actions going to `studio` instead.
Result<Json> executeTool(const Context& ctx, App& app, const std::string& name, const std::string& argumentsText,
                         ActionEvent& event, const ChatInput& input, const StudioAction& studio);

// Puts an ended event first in actions.json (keeping the newest 300). Never
// fails the caller: an unreadable history is left as it is.
void recordAction(App& app, const ActionEvent& event);

}  // namespace kelo
