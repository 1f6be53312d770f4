#include "clips/worker_status.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <thread>

#include "platform/paths.h"
#include "support/files.h"
#include "support/log.h"

namespace kelo {

namespace {

// The process-wide setup record and the thread of the job reporting into it.
struct SetupJobs {
  std::mutex mu;
  SetupStatus status;
  Context cancel = Context().withCancel();
  std::jthread thread;

  ~SetupJobs() { stop(); }

  void stop() {
    std::jthread running;
    {
      std::lock_guard<std::mutex> g(mu);
      cancel.cancel();
      running = std::move(thread);
    }
    if (running.joinable()) running.join();
  }
};

SetupJobs& jobs() {
  static SetupJobs instance;
  return instance;
}

}  // namespace

bool isOlderWorkerVersion(std::string_view version) {
  return std::find(kOlderWorkerVersions.begin(), kOlderWorkerVersions.end(), version) != kOlderWorkerVersions.end();
}

std::string workerDirectory() { return files::join(platform::programDir(), "clips-worker"); }

bool workerAvailable() { return files::isFile(files::join(workerDirectory(), "server.py")); }

SetupStatus setupSnapshot() {
  auto& j = jobs();
  std::lock_guard<std::mutex> g(j.mu);
  return j.status;
}

void setupReport(std::string_view state, std::string_view detail) {
  setupRecord({std::string(state), std::string(detail), {}});
}

void setupRecord(SetupStatus status) {
  auto& j = jobs();
  std::lock_guard<std::mutex> g(j.mu);
  j.status = std::move(status);
}

OrderedJson setupJson(const SetupStatus& status) {
  OrderedJson o = OrderedJson::object();
  o["state"] = status.state;
  o["detail"] = status.detail;
  if (!status.diagnostics.empty()) o["diagnostics"] = status.diagnostics;
  return o;
}

bool startSetupJob(std::string_view firstDetail, std::function<void(const Context&)> job) {
  auto& j = jobs();
  std::jthread finished;
  {
    std::lock_guard<std::mutex> g(j.mu);
    if (j.status.state == "running") return false;
    j.status = {"running", std::string(firstDetail), {}};
    // The previous job has reported its end; its thread is at most returning.
    finished = std::move(j.thread);
    j.cancel = Context().withCancel();
    j.thread = std::jthread([ctx = j.cancel, job = std::move(job)] {
      try {
        job(ctx);
      } catch (const std::exception& e) {
        logLine(std::string("setup job failed: ") + e.what());
        setupReport("failed", "Setup stopped unexpectedly. Choose Repair video tools to try again.");
      }
    });
  }
  if (finished.joinable()) finished.join();
  return true;
}

void stopSetupJob() { jobs().stop(); }

}  // namespace kelo
