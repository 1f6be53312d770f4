#include "routes.h"

#include <string>
#include <string_view>
#include <utility>

#include "assistant/handlers.h"
#include "clips/handlers.h"
#include "shell/embedded_files.h"
#include "shell/handlers.h"
#include "tasks/handlers.h"
#include "updates/handlers.h"

namespace kelo {

http::Router buildRoutes(App& app) {
  http::Router r;
  // Quick routes answer from memory or the data files; the others stream or
  // wait (on OpenAI, the update server, the clips worker, a child process or
  // an AI slot) and are cancelled when their client hangs up.
  constexpr auto quick = http::RouteKind::quick;
  constexpr auto waits = http::RouteKind::waits;
  auto add = [&](const char* method, const char* path, void (*handler)(App&, http::Request&, http::Reply&),
                 http::RouteKind kind) {
    r.add(
        method, path, [&app, handler](http::Request& q, http::Reply& p) { handler(app, q, p); }, kind);
  };
  auto file = [&](std::string path, std::string_view name, const char* type) {
    r.add(
        "GET", std::move(path), [name, type](http::Request&, http::Reply& p) { serveEmbedded(p, name, type); }, quick);
  };
  add("GET", "/", servePage, quick);
  // Every script of the page is served under its own name (app.js, workspace-find.js and the views').
  for (const auto& f : embeddedFiles()) {
    if (f.name.ends_with(".js")) file("/" + std::string(f.name), f.name, "text/javascript; charset=utf-8");
  }
  file("/styles.css", "styles.css", "text/css; charset=utf-8");
  file("/studio.css", "studio.css", "text/css; charset=utf-8");
  file("/icon.svg", "icon.svg", "image/svg+xml");
  file("/icon.png", "icon.png", "image/png");
  file("/favicon.ico", "favicon.ico", "image/x-icon");
  add("GET", "/api/status", serveStatus, quick);
  add("POST", "/api/window", windowAction, quick);
  add("POST", "/api/settings", setConnection, waits);
  add("DELETE", "/api/settings/key", removeKey, quick);
  add("POST", "/api/chat", chat, waits);
  add("POST", "/api/chat/stream", streamChat, waits);
  add("GET", "/api/assistant/actions", actionHistory, quick);
  add("GET", "/api/models", listModels, waits);
  add("GET", "/api/preferences", getPreferences, quick);
  add("PUT", "/api/preferences", setPreferences, quick);
  add("GET", "/api/workspace", getWorkspace, quick);
  add("PUT", "/api/workspace", putWorkspace, quick);
  add("POST", "/api/voice/transcribe", transcribe, waits);
  add("GET", "/api/tasks", listTasks, quick);
  add("POST", "/api/tasks", createTask, quick);
  add("PUT", "/api/tasks/{id}", editTask, quick);
  add("DELETE", "/api/tasks/{id}", deleteTask, quick);
  add("POST", "/api/tasks/{id}/run", runTask, waits);
  add("POST", "/api/tasks/{id}/cancel", cancelTask, quick);
  add("POST", "/api/openai/test", openAITest, waits);
  add("GET", "/api/updates", updateState, quick);
  add("POST", "/api/updates/check", checkUpdates, waits);
  add("POST", "/api/updates/install", installUpdate, waits);
  add("POST", "/api/clips/launch", launchClips, waits);
  add("POST", "/api/clips/setup", setupClips, waits);
  add("POST", "/api/clips/restart", restartClips, waits);
  add("GET", "/api/clips/status", clipsStatus, waits);
  add("POST", "/api/open-external", openLink, waits);
  add("POST", "/api/quit", quit, quick);
  return r;
}

}  // namespace kelo
