#pragma once
// One request to the OpenAI Responses API for one conversation turn: the
// checks on a chat request, the assistant modes, the instructions, the
// request body, and the two AI slots that bound concurrent AI work.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/apikey.h"  // providerError
#include "support/ai_slots.h"
#include "support/context.h"
#include "support/http_client.h"
#include "support/json.h"
#include "support/result.h"

namespace kelo {

struct App;

// One conversation entry.
struct Message {
  std::string role;  // "user" or "assistant"
  std::string content;
};

// The body of the chat routes and the description of one turn.
struct ChatInput {
  std::vector<Message> messages;  // oldest first
  std::string mode;               // empty: "assistant"
  std::string context;            // reference material chosen in the page
  std::string model;              // empty: the app's default model
  std::optional<bool> search;     // absent: the user's preference decides
  // Never in JSON. The raw input items of an agent turn from its second
  // request on, member order kept; absent on a fresh turn.
  std::optional<std::vector<OrderedJson>> agentInput;
  // Never in JSON. Set when an AI task runs the turn.
  bool background = false;
};

// Reads "messages", "mode", "context", "model" and "search"; anything else is
// ignored. False when a member has the wrong type.
bool decodeChatInput(const Json& value, ChatInput& out);
// The JSON members a client sends ("search" only when set).
Json chatInputJson(const ChatInput& in);

inline constexpr size_t kMaxMessages = 1000;
inline constexpr size_t kMaxMessageBytes = 512000;
inline constexpr size_t kMaxContextBytes = 384000;

// The first rule a chat request breaks, as the user's message; nothing when
// it is acceptable.
std::optional<std::string> validateChat(const ChatInput& in);

// The instruction text of a mode key; nothing for an unknown key.
std::optional<std::string_view> modeInstruction(std::string_view mode);

// What shapes one request besides the conversation itself.
struct RequestSettings {
  std::string model;
  bool webSearch = true;
  bool tools = true;
  std::string savedInstructions;
};

// The system instructions for a turn.
std::string buildInstructions(const ChatInput& in, const RequestSettings& s);
// 16384 for the gpt-4o family, else 32768.
int maxOutputTokens(std::string_view model);
// The request body; tools is the function tool catalogue to list when
// workspace tools are on.
OrderedJson responseBody(const ChatInput& in, const RequestSettings& s, bool stream, const OrderedJson& tools);

// Sends one Responses request. Returns the open exchange when OpenAI answered
// 200; its body is the caller's to read. A context that ended is returned as
// the context's own error.
Result<std::unique_ptr<http::Exchange>> responseRequest(App& app, const Context& ctx, bool stream, const ChatInput& in);

// Takes one AI slot, waiting while both are busy; the context's error when it
// ends first. The slot is given back when the permit is destroyed.
Result<Slots::Permit> acquireAI(App& app, const Context& ctx);

// The error text of an ended context ("context canceled" or "context deadline
// exceeded").
Error contextError(const Context& ctx);

}  // namespace kelo
