#pragma once
// Child processes with an explicit argument list (no shell), working folder
// and environment, stdin from /dev/null, no inherited descriptors, and their
// own process group (or session). A child whose context ends is killed with
// its whole group.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "support/context.h"
#include "support/result.h"

namespace kelo {

namespace platform {
class ProgramFile;
}

struct ProcessSpec {
  // argv[0] is the program: a path, or a name looked up on the search path.
  std::vector<std::string> argv;
  // Working folder; empty keeps ours.
  std::string cwd;
  // The whole environment as "NAME=value"; nothing inherits ours.
  std::optional<std::vector<std::string>> env;
  // A new session (the child outlives us and has no terminal) instead of
  // only a new process group.
  bool newSession = false;
  // When set, the program is this file, held open since it was written,
  // rather than the file argv[0] names, so that nothing can swap the file
  // between a check of it and its start.
  const platform::ProgramFile* program = nullptr;
  // Collect standard output and standard error together, keeping the last
  // captureLimit bytes; otherwise both go to /dev/null.
  bool capture = false;
  size_t captureLimit = 1 << 20;
};

using platform::ExitStatus;

class ChildProcess {
 public:
  static Result<ChildProcess> start(const ProcessSpec& command);

  ChildProcess(ChildProcess&& o) noexcept;
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child still running is killed with its group and reaped.
  ~ChildProcess();

  platform::ProcessId pid() const { return process_.id(); }

  // Waits for the child to end. When the context ends first, the group is
  // killed, the child reaped, and the context's error returned.
  Result<ExitStatus> wait(const Context& ctx);
  // Non-blocking: the exit status once the child has ended.
  std::optional<ExitStatus> poll();
  void killGroup();
  // The collected output (last captureLimit bytes).
  const std::string& output() const { return collected_; }

  // Gives up ownership without killing: the child runs on, and the caller
  // reaps it through the handle.
  platform::ProcessHandle release();

 private:
  ChildProcess() = default;
  void readOutput();
  void closeOutput();
  void killAndReap();

  platform::ProcessHandle process_;
  std::intptr_t output_ = -1;  // the read end of the output pipe, or -1
  size_t limit_ = 0;
  std::string collected_;
  std::optional<ExitStatus> status_;
};

// Runs a program to its end (or until the context ends) and returns how it
// ended with its collected output.
struct RunResult {
  ExitStatus status;
  std::string output;
};
Result<RunResult> runProcess(const Context& ctx, ProcessSpec command);

// The current environment with some variables set or removed ("NAME" alone
// removes, "NAME=value" sets).
std::vector<std::string> environmentWith(const std::vector<std::string>& changes);

// Looks a program up on the search path; empty when not found.
std::string findProgram(const std::string& name);

}  // namespace kelo
