// The process handle on Linux: a pidfd. Polling it tells that the process
// ended, and signals sent through it can never reach a later process with
// the same id. Children are reaped with waitid, which can also look at a
// child's end without collecting it.

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>
#include <utility>

#include "platform/linux/proc_text.h"
#include "platform/process.h"
#include "support/files.h"

namespace kelo::platform {

namespace {

int pidfdOpen(ProcessId id) { return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(id), 0)); }
int pidfdSignal(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

// Polls fd for reading for at most timeoutMs (-1: no limit); true when
// readable. Interrupted polls go on with the time that is left.
bool pollReadable(int fd, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int wait = timeoutMs;
    if (timeoutMs >= 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      wait = static_cast<int>(std::max<long long>(left.count(), 0));
    }
    const int r = ::poll(&p, 1, wait);
    if (r > 0) return true;
    if (r == 0 || errno != EINTR) return false;
  }
}

ExitStatus fromSiginfo(const siginfo_t& info) {
  ExitStatus s;
  if (info.si_code == CLD_EXITED) {
    s.code = info.si_status;
  } else {
    s.signal = info.si_status;
  }
  return s;
}

// A wake-up descriptor that the end of a context makes readable.
class ContextWake {
 public:
  explicit ContextWake(const Context& ctx) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ >= 0) {
      sub_ = ctx.onDone([fd = fd_] {
        const uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
      });
    }
  }
  ContextWake(const ContextWake&) = delete;
  ContextWake& operator=(const ContextWake&) = delete;
  ~ContextWake() {
    sub_ = {};
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  Context::Subscription sub_;
};

}  // namespace

Result<ProcessHandle> ProcessHandle::open(ProcessId id) {
  const int fd = pidfdOpen(id);
  if (fd < 0) return Error{std::strerror(errno)};
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ProcessHandle h(id, fd, false);
  // Opening does not need rights over the process; signalling does.
  if (pidfdSignal(fd, 0) != 0) return Error{std::strerror(errno)};
  return h;
}

ProcessHandle ProcessHandle::child(ProcessId id) { return ProcessHandle(id, pidfdOpen(id), true); }

ProcessHandle::ProcessHandle(ProcessHandle&& o) noexcept
    : id_(std::exchange(o.id_, 0)), native_(std::exchange(o.native_, -1)), child_(o.child_) {}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& o) noexcept {
  if (this != &o) {
    close();
    id_ = std::exchange(o.id_, 0);
    native_ = std::exchange(o.native_, -1);
    child_ = o.child_;
  }
  return *this;
}

ProcessHandle::~ProcessHandle() { close(); }

void ProcessHandle::close() {
  if (native_ >= 0) ::close(static_cast<int>(native_));
  native_ = -1;
}

bool ProcessHandle::alive() const {
  if (!valid()) return false;
  if (native_ >= 0) return !pollReadable(static_cast<int>(native_), 0);
  if (!child_) return true;  // no way to tell
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(id_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

Result<std::vector<std::string>> ProcessHandle::arguments() const {
  const auto bytes = files::read("/proc/" + std::to_string(id_) + "/cmdline");
  // The id could have passed to another process only after ours ended.
  if (!bytes.ok() || !alive()) return Error{"Linux could not verify the previous Clips command"};
  return splitCommandLine(bytes.data);
}

Status ProcessHandle::terminate() const {
  if (pidfdSignal(static_cast<int>(native_), SIGTERM) != 0 && errno != ESRCH) return Error{std::strerror(errno)};
  return {};
}

Status ProcessHandle::kill() const {
  if (pidfdSignal(static_cast<int>(native_), SIGKILL) != 0 && errno != ESRCH) return Error{std::strerror(errno)};
  return {};
}

void ProcessHandle::killGroup() const {
  if (!valid()) return;
  ::kill(-static_cast<pid_t>(id_), SIGKILL);
  if (native_ >= 0) pidfdSignal(static_cast<int>(native_), SIGKILL);
}

bool ProcessHandle::waitExit(std::chrono::milliseconds timeout) const {
  if (native_ >= 0) return pollReadable(static_cast<int>(native_), static_cast<int>(timeout.count()));
  // Without a pidfd, look every 50 ms.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (alive()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

bool ProcessHandle::waitExit(const Context& ctx) const {
  const ContextWake wake(ctx);
  for (;;) {
    if (!alive()) return true;
    if (ctx.done()) return false;
    // Without a pidfd, look every 200 ms.
    int timeout = native_ >= 0 ? -1 : 200;
    if (const auto dl = ctx.deadline()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - Context::Clock::now()).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, timeout < 0 ? 1000 : timeout));
    }
    pollfd fds[2] = {{wake.fd(), POLLIN, 0}, {static_cast<int>(native_), POLLIN, 0}};
    ::poll(fds, native_ >= 0 ? 2 : 1, timeout);
  }
}

std::optional<ExitStatus> ProcessHandle::reap(bool block) const {
  if (!valid() || !child_) return std::nullopt;
  siginfo_t info{};
  for (;;) {
    info = {};
    if (::waitid(P_PID, static_cast<id_t>(id_), &info, WEXITED | (block ? 0 : WNOHANG)) == 0) break;
    if (errno != EINTR) return std::nullopt;
  }
  if (info.si_pid == 0) return std::nullopt;  // still running
  return fromSiginfo(info);
}

}  // namespace kelo::platform
