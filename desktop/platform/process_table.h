#pragma once
// The system's view of processes that the worker supervision needs: who
// listens on a loopback TCP port and which user runs a process. Processes are
// then held through a ProcessHandle (platform/process.h).

#include <string>

#include "platform/process.h"
#include "support/result.h"

namespace kelo::platform {

// The owner of the listening socket on 127.0.0.1:port.
struct PortListener {
  bool found = false;      // some socket listens there
  ProcessId process = 0;   // its process, or 0 when no readable process holds it
  bool ownSocket = false;  // the socket was created by this program's user
};

// Finds the one process listening on 127.0.0.1:port. Several processes
// holding such sockets: "Multiple processes own the Clips address".
Result<PortListener> findPortListener(int port);

// Whether a process runs as this program's user (its real user).
Result<bool> runsAsThisUser(ProcessId id);

// The folder a process works in. A folder that has been deleted since still
// gives its former path.
Result<std::string> processFolder(ProcessId id);

}  // namespace kelo::platform
