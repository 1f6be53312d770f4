#include "support/http_server.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "support/log.h"
#include "support/url.h"

namespace kelo::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

int msUntil(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Waits until fd is ready for events; false on timeout. Errors and hang-ups
// count as ready so that the following call reports them.
bool waitReady(int fd, short events, std::optional<Clock::time_point> deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, msUntil(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;
  }
}

// A blocking socket seen as a Beast synchronous stream, with an optional
// deadline for reads. A read takes what has arrived without waiting and polls
// only when nothing has, so a request already there costs one call.
class SocketStream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}
  void setReadDeadline(std::optional<Clock::time_point> d) { deadline_ = d; }

  template <class Buffers>
  size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      for (;;) {
        const ssize_t n = ::recv(fd_, b.data(), b.size(), MSG_DONTWAIT);
        if (n > 0) return static_cast<size_t>(n);
        if (n == 0) {
          ec = boost::asio::error::eof;
          return 0;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          ec = boost::system::error_code(errno, boost::system::system_category());
          return 0;
        }
        if (!waitReady(fd_, POLLIN, deadline_)) {
          ec = boost::asio::error::timed_out;
          return 0;
        }
      }
    }
    return 0;
  }

  // Waits up to `idle` for the first bytes of a kept-alive connection's next
  // request and appends them to `buffer`: one blocking receive, bounded by
  // the socket's receive timeout. False when none came or the peer left.
  bool receiveNext(beast::flat_buffer& buffer, std::chrono::milliseconds idle) {
    if (idle != receiveTimeout_) {
      timeval tv{};
      tv.tv_sec = static_cast<time_t>(idle.count() / 1000);
      tv.tv_usec = static_cast<suseconds_t>((idle.count() % 1000) * 1000);
      if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return false;
      receiveTimeout_ = idle;
    }
    const auto space = buffer.prepare(4096);
    for (;;) {
      const ssize_t n = ::recv(fd_, space.data(), space.size(), 0);
      if (n > 0) {
        buffer.commit(static_cast<size_t>(n));
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
  }

  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    const size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  bool writeAll(std::string_view data) {
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        waitReady(fd_, POLLOUT, std::nullopt);
        continue;
      }
      return false;
    }
    return true;
  }

 private:
  int fd_;
  std::optional<Clock::time_point> deadline_;
  std::chrono::milliseconds receiveTimeout_{0};
};

using HeaderParser = bhttp::request_parser<bhttp::empty_body>;

// The body of a request arriving on a connection; read only when asked.
class NetworkBody final : public BodySource {
 public:
  NetworkBody(SocketStream& stream, beast::flat_buffer& buffer, std::unique_ptr<HeaderParser> parser,
              bool expectContinue)
      : stream_(stream), buffer_(buffer), parser_(std::move(parser)), expectContinue_(expectContinue) {}

  bool hasBody() const { return !parser_ || !parser_->is_done(); }
  // Whether the connection is positioned at the next request.
  bool consumed() const { return consumed_; }

  BodyRead readAll(size_t limit) override {
    BodyRead r;
    if (!parser_) {
      r.kind = BodyRead::Kind::Failed;
      r.error = "request body already read";
      return r;
    }
    if (parser_->is_done()) {
      consumed_ = true;
      parser_.reset();
      return r;
    }
    if (expectContinue_ && !stream_.writeAll("HTTP/1.1 100 Continue\r\n\r\n")) {
      r.kind = BodyRead::Kind::Failed;
      r.error = "connection closed";
      return r;
    }
    bhttp::request_parser<bhttp::string_body> body(std::move(*parser_));
    parser_.reset();
    // The declared length is checked here: the parser compares it with its
    // limit only while reading the header, before the limit was known.
    if (const auto declared = body.content_length(); declared && *declared > limit) {
      r.kind = BodyRead::Kind::TooLarge;
      r.error = "request body too large";
      return r;
    }
    if (limit == std::numeric_limits<size_t>::max()) {
      body.body_limit(boost::none);
    } else {
      body.body_limit(static_cast<std::uint64_t>(limit));
    }
    boost::system::error_code ec;
    stream_.setReadDeadline(std::nullopt);
    bhttp::read(stream_, buffer_, body, ec);
    if (ec == bhttp::error::body_limit) {
      r.kind = BodyRead::Kind::TooLarge;
      r.error = "request body too large";
      return r;
    }
    if (ec) {
      r.kind = BodyRead::Kind::Failed;
      r.error = ec.message();
      return r;
    }
    consumed_ = true;
    r.data = std::move(body.get().body());
    return r;
  }

 private:
  SocketStream& stream_;
  beast::flat_buffer& buffer_;
  std::unique_ptr<HeaderParser> parser_;
  bool expectContinue_;
  bool consumed_ = false;
};

std::string reason(int status) {
  const auto sv = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  return std::string(sv.data(), sv.size());
}

// A reply written to a connection: whole with its length, or chunked once
// flushed.
class ConnReply final : public Reply {
 public:
  ConnReply(SocketStream& stream, bool head) : stream_(stream), head_(head) {
    // Room for the security headers and the content type every reply has.
    headers_.reserve(8);
  }

  Headers& headers() override { return headers_; }
  void setStatus(int status) override {
    if (!started_) status_ = status;
  }
  int status() const override { return status_; }
  bool write(std::string_view bytes) override {
    if (broken_) return false;
    pending_.append(bytes);
    return true;
  }
  bool flush() override {
    if (broken_) return false;
    if (!started_) {
      started_ = true;
      chunked_ = !head_;
      if (!send(head(std::nullopt))) return false;
    }
    if (!pending_.empty() && chunked_) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", pending_.size());
      std::string chunk = size;
      chunk += pending_;
      chunk += "\r\n";
      if (!send(chunk)) return false;
    }
    pending_.clear();
    return true;
  }
  bool canFlush() const override { return true; }
  bool started() const override { return started_; }

  void setClose() { close_ = true; }
  bool broken() const { return broken_; }

  // Sends what is left: the whole reply, or the rest of a chunked one.
  void finish() {
    if (broken_) return;
    if (!started_) {
      started_ = true;
      std::string out = head(pending_.size());
      if (!head_) out += pending_;
      send(out);
    } else if (chunked_) {
      flush();
      send("0\r\n\r\n");
    }
    pending_.clear();
  }

 private:
  std::string head(std::optional<size_t> length) {
    std::string out;
    out.reserve(512 + length.value_or(0));
    out.append("HTTP/1.1 ").append(std::to_string(status_)).append(" ").append(reason(status_)).append("\r\n");
    for (const auto& [n, v] : headers_.all()) {
      if (equalsIgnoreCase(n, "Content-Length") || equalsIgnoreCase(n, "Transfer-Encoding") ||
          equalsIgnoreCase(n, "Connection")) {
        continue;
      }
      out.append(n).append(": ").append(v).append("\r\n");
    }
    if (length) {
      out.append("Content-Length: ").append(std::to_string(*length)).append("\r\n");
    } else if (chunked_) {
      out.append("Transfer-Encoding: chunked\r\n");
    }
    if (close_) out.append("Connection: close\r\n");
    out.append("\r\n");
    return out;
  }
  bool send(std::string_view data) {
    if (!stream_.writeAll(data)) broken_ = true;
    return !broken_;
  }

  SocketStream& stream_;
  bool head_;
  Headers headers_;
  int status_ = 200;
  std::string pending_;
  bool started_ = false;
  bool chunked_ = false;
  bool close_ = false;
  bool broken_ = false;
};

void writeSimple(SocketStream& s, int status, std::string_view text) {
  const std::string body = std::to_string(status) + " " + std::string(text);
  s.writeAll("HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
             "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body);
}

// Ends our side and reads what the client still sends for a moment, so that
// the last reply is not lost to a reset while a refused body is arriving.
void lingeringClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  const auto until = Clock::now() + std::chrono::seconds(1);
  size_t drained = 0;
  char buf[65536];
  while (drained < (64u << 20) && waitReady(fd, POLLIN, until)) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0 && !(n < 0 && errno == EINTR)) break;
    if (n > 0) drained += static_cast<size_t>(n);
  }
}

}  // namespace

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

// ------------------------------------------------------- disconnect watcher

// One thread that watches the sockets of requests in progress and cancels the
// request's context as soon as its client hangs up.
class Server::Watcher {
 public:
  Watcher() : efd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), thread_([this] { run(); }) {}
  ~Watcher() {
    {
      std::lock_guard<std::mutex> g(m_);
      stop_ = true;
    }
    wake();
    thread_.join();
    ::close(efd_);
  }

  void add(int fd, Context ctx) {
    {
      std::lock_guard<std::mutex> g(m_);
      watched_.insert_or_assign(fd, Entry{std::move(ctx), ++generation_});
    }
    wake();
  }
  void remove(int fd) {
    {
      std::lock_guard<std::mutex> g(m_);
      watched_.erase(fd);
    }
    wake();
  }

 private:
  struct Entry {
    Context ctx;
    unsigned long generation;
  };

  void wake() {
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(efd_, &one, sizeof one);
  }

  void run() {
    std::vector<pollfd> fds;
    std::vector<unsigned long> gens;
    for (;;) {
      fds.assign(1, pollfd{efd_, POLLIN, 0});
      gens.assign(1, 0);
      {
        std::lock_guard<std::mutex> g(m_);
        if (stop_) return;
        for (const auto& [fd, e] : watched_) {
          fds.push_back(pollfd{fd, POLLRDHUP, 0});
          gens.push_back(e.generation);
        }
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents) {
        uint64_t v;
        [[maybe_unused]] auto n = ::read(efd_, &v, sizeof v);
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR))) continue;
        std::optional<Context> gone;
        {
          std::lock_guard<std::mutex> g(m_);
          auto it = watched_.find(fds[i].fd);
          if (it != watched_.end() && it->second.generation == gens[i]) {
            gone = it->second.ctx;
            watched_.erase(it);
          }
        }
        if (gone) gone->cancel();
      }
    }
  }

  int efd_;
  std::mutex m_;
  bool stop_ = false;
  unsigned long generation_ = 0;
  std::map<int, Entry> watched_;
  std::thread thread_;
};

// ------------------------------------------------------------------ Server

struct Server::Connection {
  // New: waiting for its first request; Idle: kept alive, waiting for the
  // next one; Reading: a request's head is arriving; Active: in the handler.
  enum class State { New, Idle, Reading, Active };
  int fd = -1;
  std::mutex m;  // guards state, waitingSince and closedForRoom
  State state = State::New;
  Clock::time_point waitingSince = Clock::now();
  bool closedForRoom = false;
  bool finished = false;  // guarded by the server's lock
  std::thread thread;

  bool waiting() const { return state == State::New || state == State::Idle; }
};

namespace {

// Registers a request with the disconnect watcher when its route asks for
// it, and unregisters it however the request ends.
template <class Watcher>
class Watched final : public HangupWatch {
 public:
  Watched(Watcher& w, int fd, const Context& ctx) : w_(w), fd_(fd), ctx_(ctx) {}
  ~Watched() override {
    if (on_) w_.remove(fd_);
  }
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;

  void start() override {
    if (on_) return;
    w_.add(fd_, ctx_);
    on_ = true;
  }

 private:
  Watcher& w_;
  int fd_;
  Context ctx_;
  bool on_ = false;
};

bool bytesPending(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 && n > 0;
}

std::string lowerTrimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// Why a request's head cannot be served as it stands: the status and text of
// the refusal, after which the connection is closed; nothing when it can be.
// The server reads only the chunked transfer coding: one it does not know
// would leave the body unreadable (501), and one after "chunked" leaves the
// end of the body unknown (400). A request must name one host, well formed.
std::optional<std::pair<int, const char*>> refusalOf(const bhttp::request_parser<bhttp::empty_body>& parser) {
  const auto& msg = parser.get();
  if (msg.count(bhttp::field::host) > 1) return std::pair{400, "Bad Request"};
  if (msg.count(bhttp::field::transfer_encoding) > 0 && msg.count(bhttp::field::content_length) > 0) {
    return std::pair{400, "Bad Request"};
  }
  if (const auto host = msg.find(bhttp::field::host);
      host != msg.end() && !validHostHeader(std::string_view(host->value().data(), host->value().size()))) {
    return std::pair{400, "Bad Request"};
  }
  std::vector<std::string> codings;
  for (auto it = msg.find(bhttp::field::transfer_encoding);
       it != msg.end() && it->name() == bhttp::field::transfer_encoding; ++it) {
    std::string_view list(it->value().data(), it->value().size());
    for (;;) {
      const auto comma = list.find(',');
      if (auto coding = lowerTrimmed(list.substr(0, comma)); !coding.empty()) codings.push_back(std::move(coding));
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  if (msg.count(bhttp::field::transfer_encoding) > 0 &&
      (codings.empty() || codings.back() != "chunked" || std::count(codings.begin(), codings.end(), "chunked") != 1)) {
    return std::pair{400, "Bad Request"};
  }
  if (codings.size() > 1) return std::pair{501, "Not Implemented"};
  return std::nullopt;
}

}  // namespace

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

bool Server::closeOldestWaiting() {
  std::vector<std::pair<Clock::time_point, Connection*>> waiting;
  for (const auto& c : conns_) {
    std::lock_guard<std::mutex> g(c->m);
    if (!c->finished && !c->closedForRoom && c->waiting()) waiting.emplace_back(c->waitingSince, c.get());
  }
  std::sort(waiting.begin(), waiting.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [since, c] : waiting) {
    std::lock_guard<std::mutex> g(c->m);
    // A request that has begun to arrive (or a connection that has moved on
    // since) is left to finish.
    if (!c->waiting() || bytesPending(c->fd)) continue;
    c->closedForRoom = true;
    ::shutdown(c->fd, SHUT_RDWR);
    return true;
  }
  return false;
}

Status Server::serve(Listener& listener) {
  auto backoff = std::chrono::milliseconds(0);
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
      // that has waited longest for a request makes room; while every
      // connection is busy with a request, the new one stays in the listen
      // queue until one is done or goes idle.
      std::unique_lock<std::mutex> lk(m_);
      if (liveConnections() >= options_.maxConnections && !closeOldestWaiting()) {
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
        if (backoff.count() == 0) logLine(std::string("accept: ") + std::strerror(errno));
        backoff = std::min<std::chrono::milliseconds>(std::max(backoff * 2, std::chrono::milliseconds(10)),
                                                      std::chrono::seconds(1));
        {
          std::lock_guard<std::mutex> g(m_);
          closeOldestWaiting();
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

void Server::runConnection(const std::shared_ptr<Connection>& c) {
  try {
    serveConnection(*c);
  } catch (const std::exception& e) {
    logLine(std::string("connection failed: ") + e.what());
  } catch (...) {
    logLine("connection failed");
  }
  lingeringClose(c->fd);
  {
    std::lock_guard<std::mutex> g(m_);
    c->finished = true;
    ::close(c->fd);
  }
  cv_.notify_all();
}

void Server::serveConnection(Connection& c) {
  SocketStream stream(c.fd);
  beast::flat_buffer buffer;
  bool first = true;
  const auto accepted = Clock::now();
  // Each request's context hangs from the connection's rather than from the
  // server's, so that starting and ending a request locks nothing shared.
  const Context connection = base_.withCancel();

  for (;;) {
    Clock::time_point headerDeadline = accepted + options_.headerTimeout;
    if (!first) {
      {
        std::lock_guard<std::mutex> g(c.m);
        if (closing_) break;
        c.state = Connection::State::Idle;
        c.waitingSince = Clock::now();
      }
      // For an accept loop waiting for room (which also looks again on its own).
      cv_.notify_all();
      if (buffer.size() == 0 && !stream.receiveNext(buffer, options_.idleTimeout)) break;
      headerDeadline = Clock::now() + options_.headerTimeout;
    } else if (!waitReady(c.fd, POLLIN, headerDeadline)) {
      break;
    }
    {
      std::lock_guard<std::mutex> g(c.m);
      if (c.closedForRoom) break;
      c.state = Connection::State::Reading;
    }
    const bool idleBefore = !first;
    first = false;

    auto parser = std::make_unique<HeaderParser>();
    parser->header_limit(static_cast<std::uint32_t>(options_.maxHeaderBytes));
    // Body limits belong to the handler (set by the request guard per path).
    parser->body_limit(boost::none);
    boost::system::error_code ec;
    bool valueTooLarge = false;
    stream.setReadDeadline(headerDeadline);
    try {
      bhttp::read_header(stream, buffer, *parser, ec);
    } catch (const std::length_error&) {
      // A single field longer than the parser can hold (64 KiB).
      valueTooLarge = true;
    }
    stream.setReadDeadline(std::nullopt);
    if (valueTooLarge || ec == bhttp::error::header_limit) {
      writeSimple(stream, 431, "Request Header Fields Too Large");
      break;
    }
    if (ec) {
      if (ec != boost::asio::error::eof && ec != boost::asio::error::timed_out && ec != bhttp::error::end_of_stream &&
          ec != boost::asio::error::connection_reset) {
        writeSimple(stream, 400, "Bad Request");
      }
      break;
    }
    if (const auto refusal = refusalOf(*parser)) {
      writeSimple(stream, refusal->first, refusal->second);
      break;
    }
    {
      std::lock_guard<std::mutex> g(c.m);
      if (closing_ && idleBefore) break;
      c.state = Connection::State::Active;
    }

    const auto& msg = parser->get();
    Headers headers;
    headers.reserve(static_cast<size_t>(std::distance(msg.begin(), msg.end())));
    for (const auto& f : msg) {
      headers.add(std::string_view(f.name_string().data(), f.name_string().size()),
                  std::string_view(f.value().data(), f.value().size()));
    }
    const std::string method(msg.method_string());
    const std::string target(msg.target());
    const bool keepAlive = parser->keep_alive();
    const bool expectContinue = equalsIgnoreCase(headers.get("Expect"), "100-continue");

    auto bodyOwned = std::make_unique<NetworkBody>(stream, buffer, std::move(parser), expectContinue);
    NetworkBody* body = bodyOwned.get();
    Context ctx = connection.withCancel();
    Request request(method, target, std::move(headers), ctx, std::move(bodyOwned));
    ConnReply reply(stream, method == "HEAD");

    {
      Watched watched(*watcher_, c.fd, ctx);
      request.setHangupWatch(&watched);
      try {
        handler_(request, reply);
      } catch (const std::exception& e) {
        logLine(std::string("request handler failed: ") + e.what());
        if (!reply.started()) {
          reply.headers().remove("Content-Type");
          plainError(reply, 500, "Internal Server Error");
        }
      } catch (...) {
        logLine("request handler failed");
      }
      request.setHangupWatch(nullptr);
    }

    const bool closeAfter = !keepAlive || (body->hasBody() && !body->consumed()) || ctx.done() || closing_;
    if (closeAfter) reply.setClose();
    reply.finish();
    ctx.cancel();
    if (closeAfter || reply.broken()) break;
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
