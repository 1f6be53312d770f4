#pragma once
// The desktop program's one central record, alive from start to exit. It owns
// the shared state and its locks; nothing else in the program is global
// except the few process-wide records that live in their own modules.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "kelo/shared_values.h"
#include "kelo/version.h"
#include "shell/preferences.h"
#include "support/ai_slots.h"
#include "support/http_client.h"
#include "support/http_server.h"
#include "support/router.h"

namespace kelo {

class TaskStore;
class WorkerProcess;

struct App {
  // Guards apiKey, verified, model and prefs; serialises every
  // read-modify-write of workspace.json and every write of preferences.json.
  // Never held across a network call.
  std::shared_mutex mu;
  std::string apiKey;
  bool verified = false;
  std::string model = kDefaultModel;

  std::string csrf;                // the session token of this run
  http::Server* server = nullptr;  // set before serving starts
  std::string dataDir;
  std::string programDir;  // the folder of the KELO program
  // Whether the clips worker's files are beside the program, as last looked
  // up (steady-clock nanoseconds; 0 for never); see workerInstalled.
  std::atomic<std::int64_t> workerLookedAt{0};
  std::atomic<bool> workerFound{false};
  Preferences prefs;

  Slots aiSlots{2};                                // concurrent AI work
  http::Client client{std::chrono::seconds(180)};  // every outgoing request
  std::mutex launchMu;                             // worker launch and restart (try-lock)
  // The clips worker started last by this program; written under mu.
  std::shared_ptr<WorkerProcess> worker;
  std::mutex installMu;  // update installation (try-lock)
  std::mutex actionMu;   // the action history file

  http::Router routes;        // built once before serving starts
  std::string listenAddress;  // such as "127.0.0.1:48791"
  // tasks.json and the runs in flight, opened by the program's start. Declared
  // after everything a run uses, so that its threads are joined before that
  // state is destroyed.
  std::shared_ptr<TaskStore> tasks;

  App() = default;
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();

  // Begins the program's shutdown after delay, on a background thread: the
  // server stops accepting and serving ends, which closes the window and
  // leads to the shutdown order of main.
  void requestShutdown(std::chrono::milliseconds delay);
  // Waits for a requested shutdown's thread to finish its work; no shutdown
  // can be requested afterwards.
  void joinShutdown();

 private:
  std::mutex shutdownMu_;
  bool shutdownRequested_ = false;
  std::jthread shutdownThread_;
};

// KELO_DATA_DIR, else the roaming configuration folder joined with "KELO",
// else the temporary folder joined with "KELO".
std::string userDataDir();

}  // namespace kelo
