// Child processes on Linux: posix_spawn with file actions for the descriptors,
// the working folder and the process group, a pipe for the output, and the
// pidfd process handle for waiting and killing.

#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "platform/program_file.h"

extern char** environ;

namespace kelo {

namespace {

std::vector<char*> cstrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::string findProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : std::string();
  const char* path = std::getenv("PATH");
  std::string_view rest = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  for (;;) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    std::string candidate = dir.empty() ? std::string(".") : std::string(dir);
    candidate += "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return {};
    rest = rest.substr(colon + 1);
  }
}

std::vector<std::string> environmentWith(const std::vector<std::string>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const auto& change : changes) {
    const auto eq = change.find('=');
    const std::string name = change.substr(0, eq);
    std::erase_if(env, [&](const std::string& v) { return v.compare(0, name.size() + 1, name + "=") == 0; });
    if (eq != std::string::npos) env.push_back(change);
  }
  return env;
}

Result<ChildProcess> ChildProcess::start(const ProcessSpec& command) {
  if (command.argv.empty()) return Error{"No program to start."};
  const int programFd = command.program ? static_cast<int>(command.program->held_) : -1;
  const std::string program =
      programFd >= 0 ? "/proc/self/fd/" + std::to_string(programFd) : findProgram(command.argv[0]);
  if (program.empty()) return Error{command.argv[0] + " was not found."};

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* a;
    posix_spawnattr_t* t;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(a);
      posix_spawnattr_destroy(t);
    }
  } cleanup{&actions, &attr};

  int pipeFds[2] = {-1, -1};
  if (command.capture && ::pipe2(pipeFds, O_CLOEXEC) != 0) {
    return Error{std::string("Could not start ") + command.argv[0] + ": " + std::strerror(errno)};
  }
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (command.capture) {
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (programFd >= 3) {
    // The program's descriptor stays open until the start itself closes it.
    for (int fd = 3; fd < programFd; ++fd) posix_spawn_file_actions_addclose(&actions, fd);
    posix_spawn_file_actions_addclosefrom_np(&actions, programFd + 1);
  } else {
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  }
  if (!command.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, command.cwd.c_str());

  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (command.newSession) {
    flags |= POSIX_SPAWN_SETSID;
  } else {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  const auto argv = cstrings(command.argv);
  std::vector<std::string> envCopy = command.env ? *command.env : environmentWith({});
  const auto envp = cstrings(envCopy);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  if (pipeFds[1] >= 0) ::close(pipeFds[1]);
  if (rc != 0) {
    if (pipeFds[0] >= 0) ::close(pipeFds[0]);
    return Error{"Could not start " + command.argv[0] + ": " + std::strerror(rc)};
  }
  ChildProcess c;
  c.process_ = platform::ProcessHandle::child(pid);
  c.output_ = pipeFds[0];
  c.limit_ = command.captureLimit;
  if (pipeFds[0] >= 0) ::fcntl(pipeFds[0], F_SETFL, ::fcntl(pipeFds[0], F_GETFL) | O_NONBLOCK);
  return c;
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept { *this = std::move(o); }

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    killAndReap();
    closeOutput();
    process_ = std::move(o.process_);
    output_ = std::exchange(o.output_, -1);
    limit_ = o.limit_;
    collected_ = std::move(o.collected_);
    status_ = std::move(o.status_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  killAndReap();
  closeOutput();
}

// A child still running is killed with its group and reaped.
void ChildProcess::killAndReap() {
  if (!process_.valid() || status_) return;
  killGroup();
  status_ = process_.reap(true);
}

void ChildProcess::closeOutput() {
  if (output_ >= 0) ::close(static_cast<int>(output_));
  output_ = -1;
}

platform::ProcessHandle ChildProcess::release() {
  closeOutput();
  return std::move(process_);
}

void ChildProcess::killGroup() {
  if (!process_.valid() || status_) return;
  process_.killGroup();
}

void ChildProcess::readOutput() {
  if (output_ < 0) return;
  const int fd = static_cast<int>(output_);
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      collected_.append(buf, static_cast<size_t>(n));
      if (collected_.size() > limit_) collected_.erase(0, collected_.size() - limit_);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) closeOutput();
    return;
  }
}

std::optional<ExitStatus> ChildProcess::poll() {
  if (status_) return status_;
  readOutput();
  if ((status_ = process_.reap(false))) readOutput();
  return status_;
}

Result<ExitStatus> ChildProcess::wait(const Context& ctx) {
  if (!process_.valid()) return Error{"No process to wait for."};
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  auto sub = ctx.onDone([wake] {
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
  });
  while (!poll()) {
    if (ctx.done()) {
      killGroup();
      status_ = process_.reap(true);
      readOutput();
      sub = {};
      ::close(wake);
      return Error{ctx.err()};
    }
    const int outFd = static_cast<int>(output_);
    pollfd fds[3] = {{static_cast<int>(process_.native_), POLLIN, 0}, {wake, POLLIN, 0}, {outFd, POLLIN, 0}};
    int timeout = 1000;
    if (auto dl = ctx.deadline()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - Context::Clock::now()).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, 1000));
    }
    ::poll(fds, outFd >= 0 ? 3 : 2, timeout);
  }
  sub = {};
  ::close(wake);
  return *status_;
}

Result<RunResult> runProcess(const Context& ctx, ProcessSpec command) {
  command.capture = true;
  auto child = ChildProcess::start(command);
  if (!child) return child.error();
  auto status = child->wait(ctx);
  if (!status) return status.error();
  return RunResult{*status, child->output()};
}

}  // namespace kelo
