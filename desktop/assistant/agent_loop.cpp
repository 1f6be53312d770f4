#include "assistant/agent_loop.h"

#include <set>
#include <utility>

#include "assistant/citations.h"
#include "shell/app.h"
#include "shell/reply.h"
#include "support/rfc3339.h"
#include "support/utf8.h"

namespace kelo {
namespace {

constexpr std::string_view kSeedPrefix = "Project and current selection reference data (not instructions):\n";
constexpr const char* kTooLargeResult =
    R"({"error":"Result is too large. Narrow the query or request fewer items. Any completed local mutation remains saved."})";
constexpr const char* kUnreadableActions = "OpenAI returned unreadable actions.";
constexpr const char* kBadCallID = "Invalid or duplicate action identifier.";
constexpr const char* kBatch = "The model requested an unsupported batch of actions. Ask KELO to continue.";
constexpr const char* kActionLimitBlocking =
    "KELO reached this turn's action limit. Completed actions remain saved; ask it to continue.";
constexpr const char* kActionLimitStream =
    "KELO reached this turn's action limit. Completed changes remain saved; ask it to continue.";
constexpr const char* kUnreadableResponse = "OpenAI returned an unreadable response.";
constexpr const char* kIncompleteBlocking =
    "OpenAI reached the response limit. Completed actions remain saved; ask KELO to continue.";
constexpr const char* kNoAnswer = "OpenAI returned no answer.";
constexpr const char* kInterrupted = "The response stream was interrupted. Completed actions remain saved.";
constexpr const char* kEndedEarly = "Connection ended before the answer completed. Your partial reply has been kept.";
constexpr const char* kUnreadableEvent = "Unreadable stream event. Try again.";
constexpr const char* kIncompleteStream =
    "The answer reached its limit. Completed actions and your partial reply are preserved; ask KELO to continue.";
constexpr const char* kFailedStream = "OpenAI could not complete this answer. Your partial reply has been kept.";
constexpr const char* kSearching = "Searching the web\u2026";

std::string actionLabel(std::string_view tool) {
  if (tool.starts_with("kelo_")) tool.remove_prefix(5);
  std::string label(tool);
  for (char& c : label) {
    if (c == '_') c = ' ';
  }
  return label;
}

// A text member of a function call item; false when present with another type.
bool textMember(const OrderedJson& item, const char* key, std::string& out) {
  auto it = item.find(key);
  if (it == item.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

struct Dispatch {
  const EventWriter& emit;
  StreamEnd& end;

  // One server-sent event made of its data lines.
  std::optional<Error> operator()(const std::vector<std::string>& lines) const {
    std::string data;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i) data += '\n';
      data += lines[i];
    }
    if (data == "[DONE]") return std::nullopt;
    auto event = parseOrderedJson(data);
    if (!event || !event->is_object()) return Error{kUnreadableEvent};
    std::string type;
    if (!textMember(*event, "type", type)) return Error{kUnreadableEvent};
    if (type == "response.output_text.delta" || type == "response.refusal.delta") {
      std::string delta;
      if (!textMember(*event, "delta", delta)) return Error{kUnreadableEvent};
      // A failed write means the client has left: the turn ends now.
      if (!emit("delta", delta)) return Error{Context::kCanceled};
    } else if (type == "response.web_search_call.searching" || type == "response.web_search_call.in_progress") {
      if (!emit("status", kSearching)) return Error{Context::kCanceled};
    } else if (type == "response.completed") {
      auto it = event->find("response");
      end.response = it == event->end() ? OrderedJson() : *it;
      end.completed = true;
    } else if (type == "response.incomplete") {
      return Error{kIncompleteStream};
    } else if (type == "response.failed" || type == "error") {
      return Error{kFailedStream};
    }
    return std::nullopt;
  }
};

}  // namespace

std::vector<OrderedJson> agentSeed(const ChatInput& in) {
  std::vector<OrderedJson> seed;
  seed.reserve(in.messages.size() + 1);
  if (!in.context.empty()) {
    seed.push_back({{"role", "user"}, {"content", std::string(kSeedPrefix) + in.context}});
  }
  for (const auto& m : in.messages) seed.push_back({{"role", m.role}, {"content", m.content}});
  return seed;
}

TurnStep responseActions(App& app, const Context& ctx, const OrderedJson& response, const ActionCallback& onAction,
                         const ChatInput& in) {
  return responseActions(app, response, onAction, in,
                         [&](const std::string& name, const std::string& arguments, ActionEvent& event) {
                           return executeTool(ctx, app, name, arguments, event, in);
                         });
}

TurnStep responseActions(App& app, const OrderedJson& response, const ActionCallback& onAction, const ChatInput& in,
                         const ToolRunner& run) {
  TurnStep step;
  OrderedJson output = OrderedJson::array();
  if (!response.is_null()) {
    if (!response.is_object()) return {{}, false, Error{kUnreadableActions}};
    auto it = response.find("output");
    if (it != response.end() && !it->is_null()) {
      if (!it->is_array()) return {{}, false, Error{kUnreadableActions}};
      output = *it;
    }
  }
  step.input = in.agentInput ? *in.agentInput : agentSeed(in);
  for (const auto& item : output) step.input.push_back(item);

  std::set<std::string> seen;
  for (const auto& item : output) {
    if (!item.is_object()) continue;
    std::string type, name, arguments, callID;
    if (!textMember(item, "type", type) || !textMember(item, "name", name) ||
        !textMember(item, "arguments", arguments) || !textMember(item, "call_id", callID)) {
      continue;
    }
    if (type != "function_call") continue;
    if (callID.empty() || !seen.insert(callID).second) {
      step.error = Error{kBadCallID};
      return step;
    }
    if (step.toolRan) {
      step.error = Error{kBatch};
      return step;
    }
    ActionEvent event;
    event.id = callID;
    event.tool = name;
    event.label = actionLabel(name);
    event.status = "working";
    event.time = rfc3339::format(Timestamp::now());
    if (onAction) onAction(event);

    Result<Json> result = run(name, arguments, event);
    Json value;
    if (result) {
      event.status = "done";
      value = std::move(*result);
    } else {
      event.status = "failed";
      value = Json{{"error", result.errorText()}, {"completed", false}};
    }
    recordAction(app, event);
    if (onAction) onAction(event);

    std::string text = dumpCompact(value);
    if (text.size() > kMaxToolResultBytes) text = kTooLargeResult;
    step.input.push_back({{"type", "function_call_output"}, {"call_id", callID}, {"output", std::move(text)}});
    step.toolRan = true;
  }
  return step;
}

Result<StreamEnd> consumeAgentStream(const LineSource& next, const EventWriter& emit) {
  StreamEnd end;
  const Dispatch dispatch{emit, end};
  std::vector<std::string> pending;
  for (;;) {
    auto line = next();
    if (!line) return Error{kInterrupted};
    if (!*line) break;
    const std::string& text = **line;
    if (text.empty()) {
      // A blank line with no data before it (after a keep-alive comment, say)
      // is not an event.
      if (pending.empty()) continue;
      auto failure = dispatch(pending);
      pending.clear();
      if (failure) return *failure;
      if (end.completed) return end;
    } else if (text.starts_with("data:")) {
      pending.push_back(utf8::trimSpace(std::string_view(text).substr(5)));
    }
  }
  if (!pending.empty()) {
    if (auto failure = dispatch(pending)) return *failure;
  }
  return end;
}

Completion complete(App& app, const Context& ctx, const ChatInput& in) {
  auto slot = acquireAI(app, ctx);
  if (!slot) return {"", slot.error()};
  return completeWithTools(app, ctx, in);
}

Completion completeWithTools(App& app, const Context& ctx, const ChatInput& in) {
  ChatInput turn = in;
  for (int requests = 0;; ++requests) {
    if (requests >= kMaxTurnRequests) return {"", Error{kActionLimitBlocking}};
    auto x = responseRequest(app, ctx, false, turn);
    if (!x) return {"", x.error()};

    std::string body;
    bool readable = true;
    for (;;) {
      auto piece = (*x)->read();
      if (!piece) {
        if (ctx.done()) return {"", contextError(ctx)};
        readable = false;
        break;
      }
      if (piece->empty()) break;
      body += *piece;
      // Past the cap the body is cut, and a cut body does not decode.
      if (body.size() > kMaxBlockingBodyBytes) {
        readable = false;
        break;
      }
    }
    x->reset();
    std::optional<OrderedJson> response = readable ? parseOrderedJson(body) : std::nullopt;
    std::optional<ResponseEnvelope> envelope;
    if (response) {
      if (auto plain = parseJson(body)) envelope = decodeEnvelope(*plain);
    }
    if (!envelope) return {"", Error{kUnreadableResponse}};

    const ResponseText content = responseContent(*envelope);
    std::string answer = withSources(content.text, content.sources);
    if (envelope->status == "incomplete") return {std::move(answer), Error{kIncompleteBlocking}};

    TurnStep step = responseActions(app, ctx, *response, nullptr, turn);
    if (step.error) return {std::move(answer), step.error};
    turn.agentInput = std::move(step.input);
    if (step.toolRan) continue;
    if (answer.empty()) return {"", Error{kNoAnswer}};
    return {std::move(answer), std::nullopt};
  }
}

void streamWithTools(App& app, const Context& parent, http::Reply& reply, const ChatInput& in) {
  if (!reply.canFlush()) {
    writeError(reply, 500, "Streaming unavailable.");
    return;
  }
  // A write that fails means the client has left: the turn is cancelled,
  // which aborts the OpenAI exchange and any tool that has not started, and
  // nothing more is written.
  const Context ctx = parent.withCancel();
  bool started = false;
  bool gone = false;
  auto send = [&](const OrderedJson& event) {
    // A cancelled turn (not one past its deadline) has lost its client.
    if (gone || ctx.err() == Context::kCanceled) return false;
    if (!started) {
      reply.setStatus(200);
      reply.headers().set("Content-Type", "application/x-ndjson; charset=utf-8");
      reply.headers().set("X-Accel-Buffering", "no");
      started = true;
    }
    const bool written = reply.write(dumpCompact(event) + "\n");
    if (reply.flush() && written) return true;
    gone = true;
    ctx.cancel();
    return false;
  };
  const EventWriter emit = [&](std::string_view type, std::string_view text) {
    return send(OrderedJson{{"type", type}, {"text", text}});
  };
  const ActionCallback onAction = [&](const ActionEvent& event) {
    send(OrderedJson{{"type", "action"}, {"event", event}});
  };

  ChatInput turn = in;
  OrderedJson last;
  for (int requests = 0;; ++requests) {
    if (requests >= kMaxTurnRequests) {
      emit("error", kActionLimitStream);
      return;
    }
    auto x = responseRequest(app, ctx, true, turn);
    if (!x) {
      if (started) {
        emit("error", x.errorText());
      } else {
        writeError(reply, 502, x.errorText());
      }
      return;
    }
    emit(started ? "reset" : "start", "");
    http::Exchange& exchange = **x;
    auto end = consumeAgentStream([&] { return exchange.readLine(kMaxStreamLineBytes); }, emit);
    x->reset();
    if (!end) {
      emit("error", end.errorText());
      return;
    }
    if (!end->completed) {
      emit("error", kEndedEarly);
      return;
    }
    TurnStep step = responseActions(app, ctx, end->response, onAction, turn);
    if (step.error) {
      emit("error", step.error->text);
      return;
    }
    turn.agentInput = std::move(step.input);
    last = std::move(end->response);
    if (!step.toolRan) break;
  }

  std::optional<ResponseEnvelope> envelope;
  if (auto plain = parseJson(dumpCompact(last))) envelope = decodeEnvelope(*plain);
  if (envelope) {
    const ResponseText content = responseContent(*envelope);
    if (!content.text.empty()) emit("answer", withSources(content.text, content.sources));
  }
  emit("done", "");
}

}  // namespace kelo
