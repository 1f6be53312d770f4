#pragma once
// The system's view of processes that the worker supervision needs: who
// listens on a loopback TCP port, which user runs a process, its argument
// list, and ending it through a handle that cannot be confused with a later
// process of the same id.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace kelo::platform {

// The owner of the listening socket on 127.0.0.1:port.
struct PortListener {
  bool found = false;  // some socket listens there
  pid_t pid = 0;       // its process, or 0 when no readable process holds it
  uid_t socketUid = 0; // the user that created the socket
};

// Listening IPv4 sockets on 127.0.0.1:port with their socket inodes, read from
// the kernel's TCP table text. Errors: "Invalid Linux listener table".
struct ListeningSocket {
  unsigned long inode = 0;
  uid_t uid = 0;
};
Result<std::vector<ListeningSocket>> listeningSockets(std::string_view tcpTable, int port);

// Finds the one process listening on 127.0.0.1:port. Several processes
// holding such sockets: "Multiple processes own the Clips address".
Result<PortListener> findPortListener(int port);

// The real user id of a process.
Result<uid_t> processUser(pid_t pid);

// The argument list from the kernel's NUL-separated command line bytes.
Result<std::vector<std::string>> splitCommandLine(std::string_view bytes);

// A handle on one process for as long as it lives (a pidfd).
class ProcessHandle {
 public:
  // Fails with the system's reason when the process is gone or not ours to
  // signal.
  static Result<ProcessHandle> open(pid_t pid);

  ProcessHandle(ProcessHandle&& o) noexcept;
  ProcessHandle& operator=(ProcessHandle&& o) noexcept;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  ~ProcessHandle();

  pid_t pid() const { return pid_; }
  // The process's arguments, read while the handle shows that the process is
  // still the one opened.
  Result<std::vector<std::string>> arguments() const;
  // Asks the process to end (SIGTERM), or ends it outright (SIGKILL).
  Status terminate() const;
  Status kill() const;
  // Whether the process ended within timeout.
  bool waitExit(std::chrono::milliseconds timeout) const;
  bool alive() const;

 private:
  ProcessHandle(pid_t pid, int fd) : pid_(pid), fd_(fd) {}
  pid_t pid_ = 0;
  int fd_ = -1;
};

}  // namespace kelo::platform
