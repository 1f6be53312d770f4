#pragma once
// A connection of the HTTP server as the accept loop (http_server.cpp) and
// the connection's own keep-alive loop (http_connection.cpp) share it.
// Nothing outside the server includes this header.

#include <sys/ioctl.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace kelo::http {

using Clock = std::chrono::steady_clock;

struct ServerConnection {
  // New: waiting for its first request; Idle: kept alive, waiting for the
  // next one; Reading: a request's head is arriving; Active: in the handler.
  enum class State { New, Idle, Reading, Active };
  int fd = -1;
  std::mutex m;  // guards state, waitingSince, stuck, stuckSince and closedForRoom
  State state = State::New;
  Clock::time_point waitingSince = Clock::now();
  // While an Active connection waits on its client: for room to write its
  // reply (stuckSince: when the client last took a byte) or for bytes of the
  // request's body (stuckSince: when the body began).
  bool stuck = false;
  Clock::time_point stuckSince;
  bool closedForRoom = false;
  // Set by the connection's own thread when its client took no byte of a
  // reply for the write timeout: nothing is left to deliver, so its close
  // does not linger.
  bool writeTimedOut = false;
  bool finished = false;  // guarded by the server's lock
  std::thread thread;

  bool waiting() const { return state == State::New || state == State::Idle; }
};

// Whether bytes of a request have arrived on fd.
inline bool bytesPending(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 && n > 0;
}

}  // namespace kelo::http
