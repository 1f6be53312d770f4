// The chat routes: one blocking answer, and one streamed answer written as
// newline-delimited JSON events.
#include "assistant/agent_loop.h"
#include "assistant/handlers.h"
#include "shell/app.h"
#include "shell/reply.h"

namespace kelo {

namespace {
constexpr auto kStreamTurnLimit = std::chrono::seconds(480);
}  // namespace

void chat(App& app, Request& request, Reply& reply) {
  ChatInput in;
  if (!parseBody(reply, request, in, decodeChatInput)) return;
  if (auto bad = validateChat(in)) {
    writeError(reply, 400, *bad);
    return;
  }
  Completion c = complete(app, request.context(), in);
  if (c.error) {
    writeError(reply, 502, c.error->text);
    return;
  }
  writeJSON(reply, 200, Json{{"answer", c.answer}});
}

void streamChat(App& app, Request& request, Reply& reply) {
  ChatInput in;
  if (!parseBody(reply, request, in, decodeChatInput)) return;
  if (auto bad = validateChat(in)) {
    writeError(reply, 400, *bad);
    return;
  }
  const Context turn = request.context().withTimeout(kStreamTurnLimit);
  {
    auto slot = acquireAI(app, turn);
    // No slot before the client left or the deadline passed: nothing is
    // written, the client gets an empty reply.
    if (slot) streamWithTools(app, turn, reply, in);
  }
  turn.cancel();
}

}  // namespace kelo
