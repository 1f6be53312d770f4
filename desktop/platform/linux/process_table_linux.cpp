// The process table on Linux: the listening sockets of /proc/net/tcp matched
// to their processes through the socket links in /proc/<pid>/fd.

#include "platform/process_table.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <set>
#include <thread>

#include "platform/linux/proc_text.h"
#include "support/files.h"

namespace kelo::platform {

namespace {

// The socket inode a /proc/<pid>/fd entry points at, or 0.
unsigned long socketInode(const std::string& link) {
  char buf[64];
  // readlink adds no terminating zero, so the view below is built from the returned length.
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return 0;
  std::string_view target(buf, static_cast<size_t>(n));
  constexpr std::string_view prefix = "socket:[";
  // n is at least 1 here, so back() has a character to read. "pipe:[77]" fails the prefix test and
  // gives 0.
  if (target.substr(0, prefix.size()) != prefix || target.back() != ']') return 0;
  const std::string_view digits = target.substr(prefix.size(), target.size() - prefix.size() - 1);
  unsigned long inode = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
  // The whole text between the brackets must be a number: "socket:[48213]" gives 48213, while
  // empty, mixed or overflowing digits give 0.
  return ec == std::errc() && end == digits.data() + digits.size() ? inode : 0;
}

// Picks process and descriptor entries out of a directory listing; ".", ".." and "self" are turned
// away, and so is an empty name.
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
std::set<ProcessId> inodeOwners(const std::set<unsigned long>& inodes) {
  std::set<ProcessId> owners;
  Dir proc(::opendir("/proc"));
  if (!proc) return owners;
  while (const dirent* e = ::readdir(proc.get())) {
    if (!allDigits(e->d_name)) continue;
    const std::string fdDir = std::string("/proc/") + e->d_name + "/fd";
    Dir fds(::opendir(fdDir.c_str()));
    // Another user's process, or one that ended since the listing, cannot be opened here. It is
    // skipped, so a socket may end up with no owner in the result.
    if (!fds) continue;
    while (const dirent* f = ::readdir(fds.get())) {
      if (!allDigits(f->d_name)) continue;
      if (inodes.count(socketInode(fdDir + "/" + f->d_name))) {
        owners.insert(std::atoll(e->d_name));
        // One match settles this process; its other descriptors need no look.
        break;
      }
    }
  }
  return owners;
}

Result<PortListener> readPortListener(int port) {
  const auto table = files::read("/proc/net/tcp");
  if (!table.ok()) return Error{"Linux could not inspect the Clips listener"};
  auto sockets = listeningSockets(table.data, port);
  if (!sockets) return sockets.error();
  PortListener listener;
  if (sockets->empty()) return listener;
  listener.found = true;
  // The first socket's user can stand for all of them, because the loop below returns an error at
  // the first different one.
  const uid_t socketUid = sockets->front().uid;
  listener.ownSocket = socketUid == ::getuid();
  std::set<unsigned long> inodes;
  for (const auto& s : *sockets) {
    // One process may listen on the port through several sockets, so all inodes are gathered
    // before /proc is walked once.
    inodes.insert(s.inode);
    // Sockets of two users cannot belong to one process.
    if (s.uid != socketUid) return Error{"Multiple processes own the Clips address"};
  }
  const auto owners = inodeOwners(inodes);
  // A listener shared after a fork counts here too: two processes holding the same inode are two
  // owners.
  if (owners.size() > 1) return Error{"Multiple processes own the Clips address"};
  if (owners.size() == 1) listener.process = *owners.begin();
  return listener;
}

}  // namespace

Result<PortListener> findPortListener(int port) {
  // A socket whose process is just ending can be listed without any process
  // holding it; look again before calling its owner unknown.
  Result<PortListener> found = PortListener{};
  // At most three passes with two pauses between them, so the pauses add 100 ms at worst.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    found = readPortListener(port);
    // Only a listed socket without a process is worth another pass; an error, a free port or a
    // known owner ends the loop at once.
    if (!found || !found->found || found->process != 0) break;
  }
  return found;
}

Result<bool> runsAsThisUser(ProcessId id) {
  const auto status = files::read("/proc/" + std::to_string(id) + "/status");
  if (!status.ok()) return Error{"no such process"};
  auto uid = realUserOf(status.data);
  if (!uid) return uid.error();
  return *uid == ::getuid();
}

Result<std::string> processFolder(ProcessId id) {
  const std::string link = "/proc/" + std::to_string(id) + "/cwd";
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  // readlink cuts a long path without saying so, so a result that fills all 4096 bytes is refused
  // as possibly incomplete.
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return Error{files::sysError("read " + link, errno)};
  buf.resize(static_cast<size_t>(n));
  constexpr std::string_view deleted = " (deleted)";
  // The kernel adds this suffix when the folder has been removed: "/tmp/a (deleted)" is cut from
  // 16 to 6 characters.
  if (buf.size() > deleted.size() && buf.compare(buf.size() - deleted.size(), deleted.size(), deleted) == 0) {
    buf.resize(buf.size() - deleted.size());
  }
  return buf;
}

}  // namespace kelo::platform
