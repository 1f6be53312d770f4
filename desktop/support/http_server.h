#pragma once
// The HTTP/1.1 server of the local service: one thread per connection with a
// keep-alive loop, an exact deadline for reading request headers, bodies read
// only when the handler asks (so a refused request never has its body read
// and never gets "100 Continue"), streamed replies with a flush per write,
// a watcher that cancels the request context of a client that went away, and
// a graceful shutdown with an optional time limit.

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
  std::chrono::milliseconds headerTimeout{5000};
  std::chrono::milliseconds idleTimeout{120000};
  size_t maxHeaderBytes = 1 << 20;
};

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

  struct Connection;

 private:
  void runConnection(const std::shared_ptr<Connection>& c);
  void reap(bool all);

  class Watcher;

  Handler handler_;
  ServerOptions options_;
  Context base_;
  std::unique_ptr<Watcher> watcher_;
  int wakeFd_ = -1;

  std::mutex m_;
  std::condition_variable cv_;
  bool closing_ = false;
  std::list<std::shared_ptr<Connection>> conns_;
};

}  // namespace kelo::http
