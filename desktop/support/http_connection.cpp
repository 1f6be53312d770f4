// A connection of the HTTP server: its socket as a stream with deadlines,
// the request body read on demand, the reply (whole or chunked), and the
// keep-alive loop that reads each request's head, refuses what cannot be
// served and hands the rest to the handler.
#include "support/http_connection_state.h"
#include "support/http_server.h"
#include "support/http_watcher.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "support/log.h"
#include "support/url.h"

namespace kelo::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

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

// Marks a connection as waiting on its client in the middle of a request, for
// as long as the object lives, so that the cap may close it to make room.
class StuckOnClient {
 public:
  StuckOnClient(ServerConnection& c, Clock::time_point since) : c_(c) {
    std::lock_guard<std::mutex> g(c_.m);
    c_.stuck = true;
    c_.stuckSince = since;
  }
  ~StuckOnClient() {
    std::lock_guard<std::mutex> g(c_.m);
    c_.stuck = false;
  }
  StuckOnClient(const StuckOnClient&) = delete;
  StuckOnClient& operator=(const StuckOnClient&) = delete;

 private:
  ServerConnection& c_;
};

// A blocking socket seen as a Beast synchronous stream, with an optional
// deadline for reads. A read takes what has arrived without waiting and polls
// only when nothing has, so a request already there costs one call. While a
// body is read, each wait also has the body's deadlines; a write waits for
// room at most the write timeout.
class SocketStream {
 public:
  SocketStream(ServerConnection& c, const ServerOptions& options) : conn_(c), fd_(c.fd), options_(options) {}
  void setReadDeadline(std::optional<Clock::time_point> d) { deadline_ = d; }

  // Reads that follow are a body's, until endBody().
  void beginBody() {
    body_ = true;
    bodyStart_ = Clock::now();
    bodyBytes_ = 0;
  }
  void endBody() { body_ = false; }

  template <class Buffers>
  size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      for (;;) {
        const ssize_t n = ::recv(fd_, b.data(), b.size(), MSG_DONTWAIT);
        if (n > 0) {
          bodyBytes_ += static_cast<size_t>(n);
          return static_cast<size_t>(n);
        }
        if (n == 0) {
          ec = boost::asio::error::eof;
          return 0;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          ec = boost::system::error_code(errno, boost::system::system_category());
          return 0;
        }
        if (!waitForBytes()) {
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

  // False when the client went away or took no byte for the write timeout.
  bool writeAll(std::string_view data) {
    size_t done = 0;
    auto lastTaken = Clock::now();
    while (done < data.size()) {
      const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        done += static_cast<size_t>(n);
        lastTaken = Clock::now();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        StuckOnClient stuck(conn_, lastTaken);
        if (!waitReady(fd_, POLLOUT, lastTaken + options_.writeTimeout)) {
          conn_.writeTimedOut = true;
          return false;
        }
        continue;
      }
      return false;
    }
    return true;
  }

 private:
  // Waits for bytes to read; false when a deadline passed first.
  bool waitForBytes() {
    if (!body_) return waitReady(fd_, POLLIN, deadline_);
    // The next byte is due within the body timeout, and by the time the body
    // falls below the minimum rate.
    auto due = Clock::now() + options_.bodyTimeout;
    if (options_.minBodyRate > 0) {
      const auto atRate = std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(static_cast<double>(bodyBytes_) / static_cast<double>(options_.minBodyRate)));
      due = std::min(due, bodyStart_ + options_.bodyGrace + atRate);
    }
    StuckOnClient stuck(conn_, bodyStart_);
    return waitReady(fd_, POLLIN, due);
  }

  ServerConnection& conn_;
  int fd_;
  const ServerOptions& options_;
  std::optional<Clock::time_point> deadline_;
  bool body_ = false;
  Clock::time_point bodyStart_;
  size_t bodyBytes_ = 0;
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
    stream_.beginBody();
    bhttp::read(stream_, buffer_, body, ec);
    stream_.endBody();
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

void Server::runConnection(const std::shared_ptr<Connection>& c) {
  try {
    serveConnection(*c);
  } catch (const std::exception& e) {
    logLine(std::string("connection failed: ") + e.what());
  } catch (...) {
    logLine("connection failed");
  }
  if (!c->writeTimedOut) lingeringClose(c->fd);
  {
    std::lock_guard<std::mutex> g(m_);
    c->finished = true;
    ::close(c->fd);
  }
  cv_.notify_all();
}

void Server::serveConnection(Connection& c) {
  SocketStream stream(c, options_);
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

}  // namespace kelo::http
