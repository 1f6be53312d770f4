#pragma once
// A handle on one process for as long as it lives, which cannot be confused
// with a later process that gets the same id. Child processes, the worker
// this program starts and the worker it stops are all held through it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/context.h"
#include "support/result.h"

namespace kelo {
class ChildProcess;
}

namespace kelo::platform {

// The system's number for a process.
using ProcessId = std::int64_t;

struct ExitStatus {
  int code = -1;   // exit code, or -1 when ended by a signal
  int signal = 0;  // the signal that ended it, or 0
  bool success() const { return code == 0; }
};

class ProcessHandle {
 public:
  // A process this program did not start. Fails with the system's reason when
  // the process is gone or not ours to signal.
  static Result<ProcessHandle> open(ProcessId id);
  // A child this program has just started. Never fails: without a handle
  // from the system the calls below still work, less precisely.
  static ProcessHandle child(ProcessId id);

  ProcessHandle() = default;
  ProcessHandle(ProcessHandle&& o) noexcept;
  ProcessHandle& operator=(ProcessHandle&& o) noexcept;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  // Closes the handle; the process runs on.
  ~ProcessHandle();

  ProcessId id() const { return id_; }
  bool valid() const { return id_ > 0; }

  // Whether the process has not ended yet.
  bool alive() const;
  // The process's arguments, read while the handle shows that the process is
  // still the one opened.
  Result<std::vector<std::string>> arguments() const;
  // Asks the process to end, or ends it outright.
  Status terminate() const;
  Status kill() const;
  // Ends the process together with its process group (a child started in a
  // group of its own).
  void killGroup() const;
  // Whether the process ended within timeout, or before ctx ended.
  bool waitExit(std::chrono::milliseconds timeout) const;
  bool waitExit(const Context& ctx) const;
  // A child of ours: collects its exit status once it has ended (waiting for
  // that when block is set); nothing while it runs or once collected.
  std::optional<ExitStatus> reap(bool block = false) const;

 private:
  friend class kelo::ChildProcess;  // waits on the handle with its output
  ProcessHandle(ProcessId id, std::intptr_t native, bool child) : id_(id), native_(native), child_(child) {}
  void close();

  ProcessId id_ = 0;
  std::intptr_t native_ = -1;  // the system's handle (a pidfd on Linux), or -1
  bool child_ = false;
};

}  // namespace kelo::platform
