#include "support/http_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "support/log.h"

#include "support/http_connection_state.h"
#include "support/http_watcher.h"

namespace kelo::http {

// ---------------------------------------------------------------- Listener

Result<Listener> Listener::listen(const std::string& hostPort) {
  const auto colon = hostPort.rfind(':');
  const std::string host = colon == std::string::npos ? hostPort : hostPort.substr(0, colon);
  const std::string port = colon == std::string::npos ? "" : hostPort.substr(colon + 1);
  const std::string what = "listen tcp " + hostPort + ": ";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
  addrinfo* res = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return Error{what + ::gai_strerror(rc)};
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, &::freeaddrinfo);
  const int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
  if (fd < 0) return Error{what + std::strerror(errno)};
  Listener l(fd);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0) return Error{what + "bind: " + std::strerror(errno)};
  if (::listen(fd, SOMAXCONN) != 0) return Error{what + std::strerror(errno)};
  return l;
}

Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Listener::~Listener() { close(); }

void Listener::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string Listener::address() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  char host[INET6_ADDRSTRLEN] = {};
  int port = 0;
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  const auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
  ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
  port = ntohs(a->sin6_port);
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

// ------------------------------------------------------------------ Server
// The accept loop, the cap on connections and the shutdown; each connection
// is served on its own thread (http_connection.cpp).

Server::Server(Handler handler, ServerOptions options)
    : handler_(std::move(handler)),
      options_(options),
      base_(Context().withCancel()),
      watcher_(std::make_unique<Watcher>()),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Server::~Server() {
  {
    std::lock_guard<std::mutex> g(m_);
    closing_ = true;
  }
  closeAll();
  reap(true);
  ::close(wakeFd_);
}

size_t Server::liveConnections() const {
  size_t n = 0;
  for (const auto& c : conns_) {
    std::lock_guard<std::mutex> g(c->m);
    if (!c->finished && !c->closedForRoom) ++n;
  }
  return n;
}

bool Server::closeOneForRoom() {
  std::vector<std::pair<Clock::time_point, Connection*>> waiting, stuck;
  for (const auto& c : conns_) {
    std::lock_guard<std::mutex> g(c->m);
    if (c->finished || c->closedForRoom) continue;
    if (c->waiting()) waiting.emplace_back(c->waitingSince, c.get());
    if (c->stuck) stuck.emplace_back(c->stuckSince, c.get());
  }
  const auto oldestFirst = [](const auto& a, const auto& b) { return a.first < b.first; };
  std::sort(waiting.begin(), waiting.end(), oldestFirst);
  std::sort(stuck.begin(), stuck.end(), oldestFirst);
  for (const auto& [since, c] : waiting) {
    std::lock_guard<std::mutex> g(c->m);
    // A request that has begun to arrive (or a connection that has moved on
    // since) is left to finish.
    if (!c->waiting() || bytesPending(c->fd)) continue;
    c->closedForRoom = true;
    ::shutdown(c->fd, SHUT_RDWR);
    return true;
  }
  for (const auto& [since, c] : stuck) {
    std::lock_guard<std::mutex> g(c->m);
    // One whose client has just moved it along is left to go on.
    if (!c->stuck) continue;
    c->closedForRoom = true;
    ::shutdown(c->fd, SHUT_RDWR);
    return true;
  }
  return false;
}

Status Server::serve(Listener& listener) {
  auto backoff = std::chrono::milliseconds(0);
  // When running out of descriptors was last said: connections closed for
  // room let a few accepts through between shortages that are one and the
  // same, so it is said again a minute later at the earliest.
  std::optional<std::chrono::steady_clock::time_point> shortageSaid;
  for (;;) {
    {
      std::lock_guard<std::mutex> g(m_);
      if (closing_) return {};
    }
    reap(false);
    pollfd fds[2] = {{listener.fd(), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, 1000) < 0) {
      if (errno == EINTR) continue;
      return Error{std::string("poll: ") + std::strerror(errno)};
    }
    if (fds[1].revents) continue;
    if (!(fds[0].revents & POLLIN)) continue;
    {
      // A connection is waiting to be accepted. At the cap, the connection
      // that has waited longest for a request makes room, or else the one
      // whose client has kept its request stuck longest; while every
      // connection is busy with a request, the new one stays in the listen
      // queue until one is done or goes idle.
      std::unique_lock<std::mutex> lk(m_);
      if (liveConnections() >= options_.maxConnections && !closeOneForRoom()) {
        cv_.wait_for(lk, std::chrono::milliseconds(100));
        continue;
      }
    }
    const int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors or memory: said once, then waiting longer each
        // time (up to a second), after freeing what a waiting connection holds.
        const auto now = std::chrono::steady_clock::now();
        if (backoff.count() == 0 && (!shortageSaid || now - *shortageSaid >= std::chrono::minutes(1))) {
          logLine(std::string("accept: ") + std::strerror(errno));
          shortageSaid = now;
        }
        backoff = std::min<std::chrono::milliseconds>(std::max(backoff * 2, std::chrono::milliseconds(10)),
                                                      std::chrono::seconds(1));
        {
          std::lock_guard<std::mutex> g(m_);
          closeOneForRoom();
        }
        pollfd wake{wakeFd_, POLLIN, 0};
        ::poll(&wake, 1, static_cast<int>(backoff.count()));
        continue;
      }
      return Error{std::string("accept: ") + std::strerror(errno)};
    }
    backoff = std::chrono::milliseconds(0);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_shared<Connection>();
    c->fd = fd;
    std::lock_guard<std::mutex> g(m_);
    if (closing_) {
      ::close(fd);
      return {};
    }
    conns_.push_back(c);
    try {
      c->thread = std::thread([this, c] { runConnection(c); });
    } catch (const std::system_error& e) {
      // No thread to be had: this connection is turned away.
      conns_.pop_back();
      ::close(fd);
      logLine(std::string("connection thread: ") + e.what());
    }
  }
}

void Server::reap(bool all) {
  std::list<std::shared_ptr<Connection>> done;
  {
    std::lock_guard<std::mutex> g(m_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (all || (*it)->finished) {
        done.push_back(*it);
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : done) {
    if (c->thread.joinable()) c->thread.join();
  }
}

bool Server::shutdown(std::optional<std::chrono::milliseconds> grace) {
  std::unique_lock<std::mutex> lk(m_);
  closing_ = true;
  const uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
  auto idleGone = [&] {
    bool allDone = true;
    for (auto& c : conns_) {
      if (c->finished) continue;
      std::lock_guard<std::mutex> g(c->m);
      if (c->state == Connection::State::Idle) ::shutdown(c->fd, SHUT_RDWR);
      allDone = false;
    }
    return allDone;
  };
  if (grace) return cv_.wait_for(lk, *grace, idleGone);
  cv_.wait(lk, idleGone);
  return true;
}

void Server::closeAll() {
  base_.cancel();
  std::lock_guard<std::mutex> g(m_);
  for (auto& c : conns_) {
    if (!c->finished) ::shutdown(c->fd, SHUT_RDWR);
  }
}

}  // namespace kelo::http
