#pragma once
// The agent loop: one user turn as a series of model requests, running the
// one tool call a response may ask for and feeding its result back, in a
// blocking form and a streamed form that writes newline-delimited JSON events
// to the page.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/responses.h"
#include "assistant/tool_exec.h"
#include "support/context.h"
#include "support/http_types.h"
#include "support/json.h"
#include "support/result.h"

namespace kelo {

struct App;

inline constexpr int kMaxTurnRequests = 12;
inline constexpr size_t kMaxToolResultBytes = 150000;
inline constexpr size_t kMaxBlockingBodyBytes = 8 * 1024 * 1024;
inline constexpr size_t kMaxStreamLineBytes = 4 * 1024 * 1024;

// The input items that stand for the conversation from a turn's second
// request on: the reference data (when given), then each message.
std::vector<OrderedJson> agentSeed(const ChatInput& in);

// Called when a tool call starts and again when it ends.
using ActionCallback = std::function<void(const ActionEvent&)>;
// Runs one tool call; the result value or the failure text.
using ToolRunner = std::function<Result<Json>(const std::string& name, const std::string& arguments, ActionEvent&)>;

struct TurnStep {
  std::vector<OrderedJson> input;  // the agent input for the next request
  bool toolRan = false;
  std::optional<Error> error;
};

// Carries a completed response forward: its output items verbatim, then the
// output of the one tool call it asked for, which runs here.
TurnStep responseActions(App& app, const Context& ctx, const OrderedJson& response, const ActionCallback& onAction,
                         const ChatInput& in);
// The same with another tool runner (tests).
TurnStep responseActions(App& app, const OrderedJson& response, const ActionCallback& onAction, const ChatInput& in,
                         const ToolRunner& run);

// The next line of a streamed body without its line end; nothing at the end.
using LineSource = std::function<Result<std::optional<std::string>>()>;
// Writes one page event; false when the client is gone.
using EventWriter = std::function<bool(std::string_view type, std::string_view text)>;

struct StreamEnd {
  OrderedJson response;  // the completed response, when one arrived
  bool completed = false;
};

// Reads OpenAI's server-sent events, passing text and search status to emit,
// until the response completes or the body ends.
Result<StreamEnd> consumeAgentStream(const LineSource& next, const EventWriter& emit);

// The outcome of a blocking turn. The answer may be present together with an
// error (an incomplete response, or failing tool calls after an answer).
struct Completion {
  std::string answer;
  std::optional<Error> error;
  bool ok() const { return !error; }
};

// Takes an AI slot for the whole turn and runs the blocking agent loop.
Completion complete(App& app, const Context& ctx, const ChatInput& in);

// The blocking loop; called with an AI slot held.
Completion completeWithTools(App& app, const Context& ctx, const ChatInput& in);

// The streamed loop; writes the whole reply. Called with an AI slot held.
void streamWithTools(App& app, const Context& ctx, http::Reply& reply, const ChatInput& in);

}  // namespace kelo
