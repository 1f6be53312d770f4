#pragma once
// The HTTP/1.1 server of the local service: one thread per connection with a
// keep-alive loop, an exact deadline for reading request headers, bodies read
// only when the handler asks (so a refused request never has its body read
// and never gets "100 Continue"), streamed replies with a flush per write,
// a watcher that cancels the request context of a client that went away
// (for the requests that ask for it: Request::watchHangup), and
// a graceful shutdown with an optional time limit.
//
// No client can exhaust the program's threads or descriptors: connections are
// capped, and when the cap is reached the connection that has waited longest
// for its next request is closed to make room, or, when none waits, the one
// whose client has kept its request stuck longest (not reading the reply, or
// not sending the body); while every connection is busy with a request, new
// ones wait in the listen queue. Replies and bodies have deadlines too: a
// client that takes no byte of a reply, or sends no byte of a body, for some
// seconds, or sends a body too slowly, loses its connection. A failure of one
// connection, thrown or not, ends that connection only.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "support/context.h"
#include "support/result.h"
#include "support/router.h"

namespace kelo::http {

// A listening TCP socket.
class Listener {
 public:
  // Listens on "host:port"; the port may be "0" for any free port.
  static Result<Listener> listen(const std::string& hostPort);
  Listener(Listener&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Listener& operator=(Listener&& o) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  int fd() const { return fd_; }
  // The bound address, such as "127.0.0.1:48791".
  std::string address() const;
  void close();

 private:
  explicit Listener(int fd) : fd_(fd) {}
  int fd_ = -1;
};

struct ServerOptions {
  // From accepting a connection, or from the first byte of a later request,
  // to the end of the request's headers: a connection that never sends a
  // request is closed after this time.
  std::chrono::milliseconds headerTimeout{5000};
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idleTimeout{120000};
  // Writing a reply: a connection whose client accepts no byte for this long
  // is closed.
  std::chrono::milliseconds writeTimeout{10000};
  // Reading a body: a connection that sends no byte of it for this long is
  // closed, and so is one whose body, once bodyGrace has passed since it
  // began, has averaged fewer than minBodyRate bytes a second.
  std::chrono::milliseconds bodyTimeout{10000};
  std::chrono::milliseconds bodyGrace{5000};
  size_t minBodyRate = 4096;
  size_t maxHeaderBytes = 1 << 20;
  size_t maxConnections = 256;
};

// A connection's record and the disconnect watcher, shared by the server's
// own source files (http_connection_state.h, http_watcher.h).
struct ServerConnection;
class HangupWatcher;

class Server {
 public:
  Server(Handler handler, ServerOptions options = {});
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Ends every connection still open and waits for their threads.
  ~Server();

  // Accepts connections until shutdown() is called. Returns success then
  // ("server closed"), or the error that stopped accepting.
  Status serve(Listener& listener);

  // Stops accepting, closes idle connections and waits for active requests to
  // finish: without limit, or up to grace. False when the grace ran out.
  bool shutdown(std::optional<std::chrono::milliseconds> grace = std::nullopt);

  // Cancels every request still running and closes every connection.
  void closeAll();

  using Connection = ServerConnection;

 private:
  void runConnection(const std::shared_ptr<Connection>& c);
  void serveConnection(Connection& c);
  void reap(bool all);
  // With m_ held: connections not yet finished or closed to make room.
  size_t liveConnections() const;
  // With m_ held: closes the connection that has waited longest for a request
  // and has no bytes of one yet, or else the one stuck longest on its client
  // in the middle of a request; false when there is neither.
  bool closeOneForRoom();

  using Watcher = HangupWatcher;

  Handler handler_;
  ServerOptions options_;
  Context base_;
  std::unique_ptr<Watcher> watcher_;
  int wakeFd_ = -1;

  // Guards conns_ and each connection's `finished`; a connection's request
  // state has a lock of its own (taken after m_), so that serving a request
  // never waits on the other connections.
  std::mutex m_;
  std::condition_variable cv_;
  std::atomic<bool> closing_{false};  // written under m_
  std::list<std::shared_ptr<Connection>> conns_;
};

}  // namespace kelo::http
