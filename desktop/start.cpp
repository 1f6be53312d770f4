// The desktop program's start and shutdown order: claim the port or hand
// over to the running instance, build the app record with every feature's
// state, serve, show the window, and shut down in order.
#include "start.h"

#include <cstdlib>
#include <future>

#include "clips/worker_status.h"
#include "kelo/shared_values.h"
#include "platform/paths.h"
#include "platform/signals.h"
#include "platform/window.h"
#include "routes.h"
#include "shell/apikey.h"
#include "shell/desktop_window.h"
#include "shell/service.h"
#include "support/files.h"
#include "support/log.h"
#include "support/random.h"
#include "tasks/task_runner.h"
#include "tasks/task_store.h"
#include "updates/updates.h"

namespace kelo {

namespace {

constexpr auto kShutdownGrace = std::chrono::seconds(5);

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

std::unique_ptr<App> newApp() {
  auto app = std::make_unique<App>();
  app->csrf = random::token();
  app->dataDir = userDataDir();
  app->programDir = platform::programDir();
  app->model = kDefaultModel;
  app->prefs = loadPreferences(app->dataDir, app->model);
  app->model = app->prefs.model;
  app->tasks = std::make_shared<TaskStore>();
  app->tasks->open(files::join(app->dataDir, kTasksFileName));
  if (auto key = envValue("OPENAI_API_KEY"); !key.empty()) {
    app->apiKey = key;
  } else {
    loadStoredKey(*app);
  }
  app->routes = buildRoutes(*app);
  return app;
}

int runDesktop() {
  const auto started = std::chrono::system_clock::now();
  platform::prepareSignals();

  std::string port = envValue("KELO_PORT");
  if (port.empty()) port = kDesktopPort;
  auto listener = http::Listener::listen("127.0.0.1:" + port);
  if (!listener) {
    // Another KELO (or another program) holds the port: show that KELO's
    // window and end without touching any file.
    platform::showExisting();
    logLine("KELO is already running at 127.0.0.1:" + port + "; this start ends here (" + listener.errorText() + ").");
    return 0;
  }

  // The window's engine settings may change the environment, which is safe
  // only while no other thread runs.
  const bool headless = envValue("KELO_HEADLESS") == "1";
  if (!headless) platform::prepareDesktop();

  // This start holds the port, so no other KELO writes in the data folder:
  // temporary files from before the start are what a crash left behind.
  files::removeStaleTemporaries(userDataDir(), started);
  auto app = newApp();
  app->listenAddress = listener->address();
  http::Server server([&app](http::Request& q, http::Reply& p) { serveRequest(*app, q, p); });
  app->server = &server;
  // Interrupt and terminate requests take the ordinary way out.
  platform::StopWatch stopRequests([&app] { app->requestShutdown(std::chrono::milliseconds(0)); });

  startUpdateChecker(*app);
  startTaskScheduler(*app);

  const std::string pageURL = "http://" + app->listenAddress + "/";
  auto serveAll = [&] {
    if (Status st = server.serve(*listener); !st) logLine(st.errorText());
  };

  if (headless) {
    serveAll();
    // Requests in flight get the same grace period as in window mode.
    server.shutdown(kShutdownGrace);
  } else {
    std::promise<void> served;
    auto servingEnded = served.get_future();
    std::jthread serving([&] {
      serveAll();
      platform::closeDesktop();
      served.set_value();
    });
    const auto outcome = platform::openDesktop(desktopWindow(pageURL, app->dataDir, envValue("KELO_CAPTURE_PATH")));
    if (outcome.unavailable) {
      logLine(outcome.error + " Serving without a window at " + pageURL);
      servingEnded.wait();
    } else if (!outcome.error.empty()) {
      logLine(outcome.error);
    }
    server.shutdown(kShutdownGrace);
    servingEnded.wait();
  }

  stopTaskScheduler(*app);
  stopUpdateChecker(*app);
  stopSetupJob();
  listener->close();
  // Whatever still runs after the grace period is cancelled here.
  server.closeAll();
  app->joinShutdown();
  app->server = nullptr;
  return 0;
}

}  // namespace kelo
