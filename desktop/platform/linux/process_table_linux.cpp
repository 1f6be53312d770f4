#include "platform/process_table.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <set>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <thread>

#include "support/files.h"

namespace kelo::platform {

namespace {

constexpr const char* kInvalidTable = "Invalid Linux listener table";
constexpr size_t kMaxCommandBytes = 1 << 20;
constexpr size_t kMaxArguments = 64;
constexpr size_t kMaxArgumentBytes = 8192;

// The fields of one line, split at runs of spaces and tabs.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !blank(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

template <class T>
bool parseNumber(std::string_view s, T& out, int base) {
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return ec == std::errc() && end == s.data() + s.size();
}

// The socket inode a /proc/<pid>/fd entry points at, or 0.
unsigned long socketInode(const std::string& link) {
  char buf[64];
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return 0;
  std::string_view target(buf, static_cast<size_t>(n));
  constexpr std::string_view prefix = "socket:[";
  if (target.substr(0, prefix.size()) != prefix || target.back() != ']') return 0;
  unsigned long inode = 0;
  return parseNumber(target.substr(prefix.size(), target.size() - prefix.size() - 1), inode, 10) ? inode : 0;
}

bool allDigits(const char* s) {
  if (!*s) return false;
  for (; *s; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// Every process (that we may look into) holding one of the inodes.
std::set<pid_t> inodeOwners(const std::set<unsigned long>& inodes) {
  std::set<pid_t> owners;
  Dir proc(::opendir("/proc"));
  if (!proc) return owners;
  while (const dirent* e = ::readdir(proc.get())) {
    if (!allDigits(e->d_name)) continue;
    const std::string fdDir = std::string("/proc/") + e->d_name + "/fd";
    Dir fds(::opendir(fdDir.c_str()));
    if (!fds) continue;
    while (const dirent* f = ::readdir(fds.get())) {
      if (!allDigits(f->d_name)) continue;
      if (inodes.count(socketInode(fdDir + "/" + f->d_name))) {
        owners.insert(static_cast<pid_t>(std::atoi(e->d_name)));
        break;
      }
    }
  }
  return owners;
}

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSignal(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

}  // namespace

Result<std::vector<ListeningSocket>> listeningSockets(std::string_view table, int port) {
  std::vector<ListeningSocket> out;
  bool header = true;
  while (!table.empty()) {
    const auto nl = table.find('\n');
    const std::string_view line = table.substr(0, nl);
    table = nl == std::string_view::npos ? std::string_view() : table.substr(nl + 1);
    if (header) {
      header = false;
      continue;
    }
    const auto f = fields(line);
    if (f.empty()) continue;
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
    if (f.size() < 10) return Error{kInvalidTable};
    const auto colon = f[1].find(':');
    uint32_t address = 0;
    unsigned localPort = 0, state = 0;
    uid_t uid = 0;
    unsigned long inode = 0;
    if (colon != 8 || !parseNumber(f[1].substr(0, 8), address, 16) ||
        !parseNumber(f[1].substr(9), localPort, 16) || !parseNumber(f[3], state, 16) ||
        !parseNumber(f[7], uid, 10) || !parseNumber(f[9], inode, 10)) {
      return Error{kInvalidTable};
    }
    // The address is printed as the 32-bit value in memory, which holds the
    // bytes in network order.
    if (state != 0x0A || address != htonl(INADDR_LOOPBACK) || static_cast<int>(localPort) != port) continue;
    out.push_back({inode, uid});
  }
  return out;
}

namespace {

Result<PortListener> readPortListener(int port) {
  const auto table = files::read("/proc/net/tcp");
  if (!table.ok()) return Error{"Linux could not inspect the Clips listener"};
  auto sockets = listeningSockets(table.data, port);
  if (!sockets) return sockets.error();
  PortListener listener;
  if (sockets->empty()) return listener;
  listener.found = true;
  listener.socketUid = sockets->front().uid;
  std::set<unsigned long> inodes;
  for (const auto& s : *sockets) {
    inodes.insert(s.inode);
    // Sockets of two users cannot belong to one process.
    if (s.uid != listener.socketUid) return Error{"Multiple processes own the Clips address"};
  }
  const auto owners = inodeOwners(inodes);
  if (owners.size() > 1) return Error{"Multiple processes own the Clips address"};
  if (owners.size() == 1) listener.pid = *owners.begin();
  return listener;
}

}  // namespace

Result<PortListener> findPortListener(int port) {
  // A socket whose process is just ending can be listed without any process
  // holding it; look again before calling its owner unknown.
  Result<PortListener> found = PortListener{};
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    found = readPortListener(port);
    if (!found || !found->found || found->pid != 0) break;
  }
  return found;
}

Result<uid_t> processUser(pid_t pid) {
  const auto status = files::read("/proc/" + std::to_string(pid) + "/status");
  if (!status.ok()) return Error{"no such process"};
  std::string_view rest = status.data;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.substr(0, 4) != "Uid:") continue;
    // Real, effective, saved and file-system ids; the first is the real one.
    const auto f = fields(line.substr(4));
    uid_t uid = 0;
    if (!f.empty() && parseNumber(f[0], uid, 10)) return uid;
    break;
  }
  return Error{"unreadable process status"};
}

Result<std::vector<std::string>> splitCommandLine(std::string_view bytes) {
  if (bytes.empty()) return Error{"Empty Clips process command"};
  if (bytes.size() > kMaxCommandBytes) return Error{"Linux could not read the previous Clips command"};
  // Each argument ends with a NUL; a missing last one (a rewritten title) is
  // tolerated.
  if (bytes.back() == '\0') bytes.remove_suffix(1);
  std::vector<std::string> args;
  for (;;) {
    const auto nul = bytes.find('\0');
    const std::string_view arg = bytes.substr(0, nul);
    if (args.size() == kMaxArguments) return Error{"Invalid Clips process arguments"};
    args.emplace_back(arg.substr(0, kMaxArgumentBytes));
    if (nul == std::string_view::npos) break;
    bytes = bytes.substr(nul + 1);
  }
  return args;
}

Result<ProcessHandle> ProcessHandle::open(pid_t pid) {
  const int fd = pidfdOpen(pid);
  if (fd < 0) return Error{std::strerror(errno)};
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ProcessHandle h(pid, fd);
  // Opening does not need rights over the process; signalling does.
  if (pidfdSignal(fd, 0) != 0) return Error{std::strerror(errno)};
  return h;
}

ProcessHandle::ProcessHandle(ProcessHandle&& o) noexcept : pid_(o.pid_), fd_(std::exchange(o.fd_, -1)) {}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    pid_ = o.pid_;
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

ProcessHandle::~ProcessHandle() {
  if (fd_ >= 0) ::close(fd_);
}

bool ProcessHandle::alive() const {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

Result<std::vector<std::string>> ProcessHandle::arguments() const {
  const auto bytes = files::read("/proc/" + std::to_string(pid_) + "/cmdline");
  // The id could have passed to another process only after ours ended.
  if (!bytes.ok() || !alive()) return Error{"Linux could not verify the previous Clips command"};
  return splitCommandLine(bytes.data);
}

Status ProcessHandle::terminate() const {
  if (pidfdSignal(fd_, SIGTERM) != 0 && errno != ESRCH) return Error{std::strerror(errno)};
  return {};
}

Status ProcessHandle::kill() const {
  if (pidfdSignal(fd_, SIGKILL) != 0 && errno != ESRCH) return Error{std::strerror(errno)};
  return {};
}

bool ProcessHandle::waitExit(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace kelo::platform
