#include "shell/app.h"

#include <cstdlib>

#include "platform/paths.h"
#include "shell/handlers.h"
#include "shell/reply.h"
#include "support/files.h"

namespace kelo {

std::string userDataDir() {
  if (const char* v = std::getenv("KELO_DATA_DIR"); v && *v) return v;
  if (auto config = platform::configHome(); !config.empty()) return files::join(config, "KELO");
  return files::join(platform::tempDir(), "KELO");
}

App::~App() { joinShutdown(); }

void App::joinShutdown() {
  std::lock_guard<std::mutex> g(shutdownMu_);
  shutdownRequested_ = true;
  if (shutdownThread_.joinable()) shutdownThread_.join();
}

void App::requestShutdown(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> g(shutdownMu_);
  if (shutdownRequested_) return;  // already on its way
  shutdownRequested_ = true;
  shutdownThread_ = std::jthread([this, delay] {
    std::this_thread::sleep_for(delay);
    if (server) server->shutdown(std::chrono::milliseconds(0));
  });
}

void quit(App& app, http::Request&, http::Reply& reply) {
  writeJSON(reply, 200, Json{{"ok", true}});
  app.requestShutdown(std::chrono::milliseconds(250));
}

}  // namespace kelo
