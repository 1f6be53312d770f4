// The window action route; the window itself lives in platform/.
#include "platform/window.h"
#include "shell/app.h"
#include "shell/handlers.h"
#include "shell/reply.h"

namespace kelo {

void windowAction(App&, http::Request& request, http::Reply& reply) {
  std::string action;
  auto decode = [](const Json& v, std::string& out) { return JsonReader(v).read("action", out).ok(); };
  if (!parseBody(reply, request, action, decode)) return;
  if (!platform::desktopWindowAction(action)) {
    writeError(reply, 400, "Window action unavailable");
    return;
  }
  writeJSON(reply, 200, Json{{"ok", true}});
}

}  // namespace kelo
