#pragma once
// Starting the clips worker and keeping track of the process started last.
// The routes (launch, restart, setup, status) are declared in handlers.h.

#include <atomic>
#include <string>
#include <thread>

#include "platform/process.h"
#include "support/context.h"

namespace kelo {

// The worker process this program started last. A waiter thread collects its
// exit; destroying the record stops the waiter but never the worker, which
// lives on in its own session after the program ends.
class WorkerProcess {
 public:
  explicit WorkerProcess(platform::ProcessHandle process);
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;
  ~WorkerProcess();

  platform::ProcessId pid() const { return process_.id(); }
  bool alive() const;

 private:
  platform::ProcessHandle process_;
  Context stop_ = Context().withCancel();
  std::atomic<bool> ended_{false};
  std::jthread waiter_;
};

// The interpreter a launch uses: the private one when its file exists, else
// a plain then a versioned Python on the search path; "" when there is none.
std::string launchPython(const std::string& workerDir);

}  // namespace kelo
