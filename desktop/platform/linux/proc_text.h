#pragma once
// Readers of the kernel's process and socket texts under /proc, kept apart
// from the calls that read the files so that they can be tested on any text.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace kelo::platform {

// Listening IPv4 sockets on 127.0.0.1:port with their socket inodes, read from
// the kernel's TCP table text (/proc/net/tcp). Errors: "Invalid Linux
// listener table".
struct ListeningSocket {
  unsigned long inode = 0;
  uid_t uid = 0;
};
Result<std::vector<ListeningSocket>> listeningSockets(std::string_view tcpTable, int port);

// The real user id from a process's status text (/proc/<pid>/status).
Result<uid_t> realUserOf(std::string_view statusText);

// The argument list from the kernel's NUL-separated command line bytes
// (/proc/<pid>/cmdline).
Result<std::vector<std::string>> splitCommandLine(std::string_view bytes);

}  // namespace kelo::platform
