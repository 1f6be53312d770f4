// The HTTP server and router against raw sockets on a loopback port.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "support/http_server.h"
#include "support/router.h"

using namespace kelo;
using namespace std::chrono_literals;

namespace {

// A server on a free port, serving on its own thread.
class TestServer {
 public:
  TestServer(http::Handler handler, http::ServerOptions options = {})
      : listener_(std::move(*http::Listener::listen("127.0.0.1:0"))), server_(std::move(handler), options) {
    port_ = std::stoi(listener_.address().substr(listener_.address().rfind(':') + 1));
    thread_ = std::thread([this] { (void)server_.serve(listener_); });
  }
  ~TestServer() {
    server_.shutdown(1s);
    thread_.join();
  }
  int port() const { return port_; }
  http::Server& server() { return server_; }

 private:
  http::Listener listener_;
  http::Server server_;
  int port_ = 0;
  std::thread thread_;
};

class Socket {
 public:
  // receiveBuffer: a small one makes a client that never reads stall the
  // server's writes soon.
  explicit Socket(int port, int receiveBuffer = 0) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~Socket() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void send(std::string_view s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
  // False once the server has closed the connection.
  bool trySend(std::string_view s) { return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size()); }
  // Reads until the text appears, the peer closes or the wait runs out.
  std::string readUntil(std::string_view marker, std::chrono::milliseconds wait = 5s) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (buffer_.find(marker) == std::string::npos) {
      if (!readSome(until)) break;
    }
    return buffer_;
  }
  // True when the peer closed the connection before the wait ran out.
  bool closedWithin(std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (readSome(until)) {
    }
    return closed_;
  }
  std::string& buffer() { return buffer_; }

 private:
  bool readSome(std::chrono::steady_clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    buffer_.append(buf, static_cast<size_t>(n));
    return true;
  }
  int fd_;
  std::string buffer_;
  bool closed_ = false;
};

}  // namespace

TEST(RouterTest, MatchesMethodsSegmentsAndTheCatchAll) {
  http::Router r;
  std::string hit;
  r.add("GET", "/", [&](http::Request&, http::Reply&) { hit = "page"; });
  r.add("GET", "/api/tasks", [&](http::Request&, http::Reply&) { hit = "list"; });
  r.add("POST", "/api/tasks", [&](http::Request&, http::Reply&) { hit = "create"; });
  r.add("PUT", "/api/tasks/{id}", [&](http::Request& q, http::Reply&) { hit = "edit " + q.param("id"); });
  r.add("DELETE", "/api/tasks/{id}", [&](http::Request&, http::Reply&) { hit = "delete"; });
  r.add("POST", "/api/tasks/{id}/run", [&](http::Request& q, http::Reply&) { hit = "run " + q.param("id"); });
  struct Case {
    const char* method;
    const char* path;
    const char* hit;
    int status;
    const char* allow;
  } cases[] = {
      {"GET", "/", "page", 200, ""},
      {"HEAD", "/api/tasks", "list", 200, ""},
      {"GET", "/nowhere", "page", 200, ""},
      {"PUT", "/api/tasks/a%20b", "edit a b", 200, ""},
      {"POST", "/api/tasks/7/run", "run 7", 200, ""},
      {"PUT", "/api/tasks", "", 405, "GET, HEAD, POST"},
      {"POST", "/api/tasks/7", "", 405, "DELETE, GET, HEAD, PUT"},
      {"POST", "/api/tasks/", "", 405, "GET, HEAD"},
      {"PATCH", "/", "", 405, "GET, HEAD"},
  };
  for (const auto& c : cases) {
    hit.clear();
    http::Request q(c.method, c.path, {}, Context(), nullptr);
    http::MemoryReply p;
    r.dispatch(q, p);
    EXPECT_EQ(hit, c.hit) << c.method << " " << c.path;
    EXPECT_EQ(p.status(), c.status) << c.method << " " << c.path;
    EXPECT_EQ(p.headers().get("Allow"), c.allow) << c.method << " " << c.path;
  }
}

TEST(HttpServerTest, KeepsConnectionsAliveAndAnswersHeadWithoutBody) {
  TestServer s([](http::Request& q, http::Reply& p) {
    p.headers().set("Content-Type", "text/plain");
    p.write("hello " + q.path());
  });
  Socket c(s.port());
  c.send("GET /one HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(c.readUntil("hello /one").find("Content-Length: 10"), std::string::npos);
  c.buffer().clear();
  c.send("HEAD /two HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string head = c.readUntil("\r\n\r\n");
  EXPECT_NE(head.find("Content-Length: 10"), std::string::npos);
  EXPECT_FALSE(c.closedWithin(200ms));
  EXPECT_EQ(c.buffer().find("hello"), std::string::npos);
}

TEST(HttpServerTest, FlushedWritesArriveWhileTheHandlerRuns) {
  std::promise<void> release;
  auto released = release.get_future().share();
  TestServer s([released](http::Request&, http::Reply& p) {
    p.write("first\n");
    p.flush();
    released.wait();
    p.write("second\n");
  });
  Socket c(s.port());
  c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string early = c.readUntil("first");
  EXPECT_NE(early.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_NE(early.find("6\r\nfirst\n\r\n"), std::string::npos);
  release.set_value();
  EXPECT_NE(c.readUntil("0\r\n\r\n").find("7\r\nsecond\n\r\n0\r\n\r\n"), std::string::npos);
}

TEST(HttpServerTest, ClientThatLeavesCancelsTheContextOfARouteThatWaits) {
  // A waiting route is cancelled as soon as its client hangs up; a quick one
  // is not watched at all, so its context stays live for its whole run.
  struct Case {
    http::RouteKind kind;
    std::chrono::milliseconds sleep;
    std::string err;
  } cases[] = {
      {http::RouteKind::waits, 30s, Context::kCanceled},
      {http::RouteKind::quick, 300ms, ""},
  };
  for (const auto& c : cases) {
    std::promise<std::string> ended;
    http::Router routes;
    routes.add(
        "GET", "/run",
        [&](http::Request& q, http::Reply&) {
          q.context().sleepFor(c.sleep);
          ended.set_value(q.context().err());
        },
        c.kind);
    TestServer s([&](http::Request& q, http::Reply& p) { routes.dispatch(q, p); });
    {
      Socket client(s.port());
      client.send("GET /run HTTP/1.1\r\nHost: x\r\n\r\n");
      std::this_thread::sleep_for(50ms);
    }
    auto f = ended.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(f.get(), c.err);
  }
}

TEST(HttpServerTest, SlowHeadersAndIdleConnectionsAreCutAtTheirDeadlines) {
  http::ServerOptions o;
  o.headerTimeout = 300ms;
  // Well past the late head's pause, so that a slow machine's longer sleep
  // still ends before the connection counts as idle.
  o.idleTimeout = 1500ms;
  TestServer s([](http::Request&, http::Reply& p) { p.write("answered"); }, o);
  const std::string whole = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    int answered;                     // whole requests sent (and answered) first
    const char* then;                 // what follows them
    std::chrono::milliseconds pause;  // the wait before `then`
  } cases[] = {
      {"first request never finishes its head", 0, "GET / HTTP/1.1\r\nHost: x\r\n", 0ms},
      {"kept-alive request never finishes its head", 1, "GET / HTTP/1.1\r\nHost: x\r\n", 0ms},
      {"kept-alive head begins late and never ends", 1, "GET / HTTP/1.1\r\n", 400ms},
      {"kept-alive connection stays silent", 1, "", 0ms},
  };
  for (const auto& c : cases) {
    Socket client(s.port());
    for (int i = 0; i < c.answered; ++i) {
      client.send(whole);
      EXPECT_NE(client.readUntil("answered").find("answered"), std::string::npos) << c.name;
      client.buffer().clear();
    }
    std::this_thread::sleep_for(c.pause);
    if (*c.then) client.send(c.then);
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_TRUE(client.closedWithin(10s)) << c.name;
    EXPECT_EQ(client.buffer(), "") << c.name;
    // Cut at the header deadline, or at the idle one for a silent connection,
    // and not before.
    EXPECT_GE(std::chrono::steady_clock::now() - sent, *c.then ? 200ms : 400ms) << c.name;
  }
}

TEST(HttpServerTest, BodiesAreReadOnlyOnRequestAndWithinTheirLimit) {
  TestServer s([](http::Request& q, http::Reply& p) {
    if (q.path() == "/refuse") {
      p.setStatus(403);
      p.write("no");
      return;
    }
    q.setBodyLimit(8);
    const auto& b = q.body();
    p.write(b.ok() ? "body:" + b.data : b.kind == http::BodyRead::Kind::TooLarge ? "too large" : "failed");
  });
  {
    Socket c(s.port());
    c.send("POST /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    const std::string reply = c.readUntil("no");
    EXPECT_EQ(reply.find("100 Continue"), std::string::npos);
    EXPECT_NE(reply.find("403"), std::string::npos);
    EXPECT_TRUE(c.closedWithin(5s));
  }
  {
    Socket c(s.port());
    c.send("POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_NE(c.readUntil("100 Continue").find("HTTP/1.1 100 Continue"), std::string::npos);
    c.send("12345");
    EXPECT_NE(c.readUntil("body:12345").find("body:12345"), std::string::npos);
  }
  {
    Socket c(s.port());
    c.send("POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\n123456789");
    EXPECT_NE(c.readUntil("too large").find("too large"), std::string::npos);
  }
  {
    Socket c(s.port());
    c.send("POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n12345\r\n5\r\n67890\r\n0\r\n\r\n");
    EXPECT_NE(c.readUntil("too large").find("too large"), std::string::npos) << c.buffer();
  }
}

TEST(HttpServerTest, MalformedAndOversizedHeadersGetAnErrorNotACrash) {
  int calls = 0;
  TestServer s([&](http::Request&, http::Reply& p) {
    ++calls;
    p.write("ok");
  });
  const std::string huge(2 << 20, 'a');
  struct Case {
    std::string request;
    const char* status;
  } cases[] = {
      {"NOT HTTP\r\n\r\n", "400"},
      {"GET / HTTP/1.1\r\nHost x\r\n\r\n", "400"},
      {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", "400"},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + huge + "\r\n\r\n", "431"},
      // One value past what a field can hold, well within the header limit.
      {"OPTIONS / HTTP/1.1\r\nHost: x\r\nAccess-Control-Request-Headers: " + std::string(70000, 'a') + "\r\n\r\n",
       "431"},
      {"GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", "400"},
      {"GET / HTTP/1.1\r\nHost: x:80@y\r\n\r\n", "400"},
      {"GET / HTTP/1.1\r\nHost: x:8o\r\n\r\n", "400"},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", "501"},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", "400"},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", "400"},
  };
  for (const auto& c : cases) {
    Socket sock(s.port());
    sock.send(c.request.substr(0, (1 << 20) + 4096));
    const std::string reply = sock.readUntil("\r\n\r\n");
    EXPECT_EQ(reply.substr(0, 12), std::string("HTTP/1.1 ") + c.status) << c.request.substr(0, 40) << reply;
    EXPECT_TRUE(sock.closedWithin(5s)) << c.request.substr(0, 40);
  }
  EXPECT_EQ(calls, 0);
}

TEST(HttpServerTest, AHandlerThatThrowsEndsOnlyItsOwnRequest) {
  TestServer s([](http::Request& q, http::Reply& p) {
    if (q.path() == "/throw") throw std::length_error("field value too large");
    p.write("fine");
  });
  Socket bad(s.port());
  bad.send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(bad.readUntil("\r\n\r\n").substr(0, 12), "HTTP/1.1 500");
  Socket good(s.port());
  good.send("GET /after HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(good.readUntil("fine").find("fine"), std::string::npos);
}

TEST(HttpServerTest, AtTheCapTheLongestWaitingConnectionMakesRoom) {
  http::ServerOptions o;
  o.maxConnections = 3;
  std::promise<void> release;
  auto released = release.get_future().share();
  TestServer s(
      [released](http::Request& q, http::Reply& p) {
        if (q.path() == "/busy") released.wait();
        p.write("done " + q.path());
      },
      o);
  auto get = [](Socket& c, const std::string& path) {
    c.send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    return c.readUntil("done " + path).find("done " + path) != std::string::npos;
  };
  // Oldest first: a kept-alive connection, then one that never sent a byte.
  Socket kept(s.port());
  ASSERT_TRUE(get(kept, "/kept"));
  std::this_thread::sleep_for(20ms);
  Socket silent(s.port());
  std::this_thread::sleep_for(20ms);
  Socket busy(s.port());
  busy.send("GET /busy HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(50ms);

  Socket fourth(s.port());
  EXPECT_TRUE(get(fourth, "/fourth"));
  EXPECT_TRUE(kept.closedWithin(2s));
  Socket fifth(s.port());
  EXPECT_TRUE(get(fifth, "/fifth"));
  EXPECT_TRUE(silent.closedWithin(2s));

  // Every connection busy: a new one waits in the queue until one is free.
  fourth.send("GET /busy HTTP/1.1\r\nHost: x\r\n\r\n");
  fifth.send("GET /busy HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(50ms);
  Socket sixth(s.port());
  sixth.send("GET /sixth HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(sixth.readUntil("done", 300ms).find("done"), std::string::npos);
  release.set_value();
  EXPECT_NE(busy.readUntil("done /busy").find("done /busy"), std::string::npos);
  EXPECT_NE(sixth.readUntil("done /sixth").find("done /sixth"), std::string::npos);
}

namespace {

// A handler for the stuck-client tests: /big streams up to 64 MiB, flushing
// each piece, and reports whether all of it went out; /body reads the body;
// anything else answers at once.
struct StuckClients {
  std::promise<bool> bigDone;  // the first /big's outcome
  std::once_flag once;
  http::Handler handler() {
    return [this](http::Request& q, http::Reply& p) {
      if (q.path() == "/big") {
        const std::string piece(1 << 16, 'x');
        bool ok = true;
        for (int i = 0; ok && i < 1024; ++i) ok = p.write(piece) && p.flush();
        std::call_once(once, [&] { bigDone.set_value(ok); });
        return;
      }
      if (q.path() == "/body") {
        const auto& b = q.body();
        p.write(b.ok() ? "body:" + std::to_string(b.data.size()) : "failed");
        return;
      }
      p.write("done " + q.path());
    };
  }
};

void sendInPieces(Socket& c, size_t size, size_t piece, std::chrono::milliseconds pause) {
  for (size_t sent = 0; sent < size; sent += piece) {
    if (!c.trySend(std::string(std::min(piece, size - sent), 'b'))) return;
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace

TEST(HttpServerTest, AClientThatTakesNoByteOfTheReplyLosesItsConnection) {
  http::ServerOptions o;
  o.writeTimeout = 300ms;
  StuckClients h;
  auto done = h.bigDone.get_future();
  TestServer s(h.handler(), o);
  Socket never(s.port(), 4096);
  never.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(done.get());
  Socket next(s.port());
  next.send("GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(next.readUntil("done /next").find("done /next"), std::string::npos);
}

TEST(HttpServerTest, StalledAndTricklingBodiesAreCutAndBriskOnesRead) {
  http::ServerOptions o;
  // The brisk body's pauses stay far below the body timeout, even where a
  // slow machine stretches them.
  o.bodyTimeout = 1s;
  o.bodyGrace = 300ms;
  o.minBodyRate = 1000;
  StuckClients h;
  TestServer s(h.handler(), o);
  struct Case {
    const char* name;
    size_t length;                    // declared
    size_t sent;                      // bytes sent
    size_t piece;                     // bytes a piece
    std::chrono::milliseconds pause;  // after each piece
    const char* reply;
  } cases[] = {
      // One byte of ten, then nothing: cut at the body timeout.
      {"stalled", 10, 1, 1, 0ms, "failed"},
      // A byte every 100 ms never hits the body timeout, but 10 bytes a
      // second is under the minimum rate.
      {"trickling", 40, 40, 1, 100ms, "failed"},
      // 8,000 bytes a second for longer than the grace is read whole.
      {"brisk", 4000, 4000, 400, 50ms, "body:4000"},
  };
  for (const auto& c : cases) {
    Socket client(s.port());
    client.send("POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(c.length) + "\r\n\r\n");
    std::thread sender([&] { sendInPieces(client, c.sent, c.piece, c.pause); });
    const std::string reply = client.readUntil(c.reply, 10s);
    sender.join();
    EXPECT_NE(reply.find(c.reply), std::string::npos) << c.name << ": " << reply;
    if (std::string_view(c.reply) == "failed") {
      EXPECT_TRUE(client.closedWithin(5s)) << c.name;
    }
  }
}

TEST(HttpServerTest, AtTheCapTheConnectionStuckLongestOnItsClientMakesRoom) {
  // Two connections of one kind fill the cap and no deadline cuts them in
  // the test's time; a new request is answered, and the older one is closed.
  http::ServerOptions o;
  o.maxConnections = 2;
  o.writeTimeout = 60s;
  o.bodyTimeout = 60s;
  o.bodyGrace = 60s;
  struct Case {
    const char* name;
    std::string request;
    int receiveBuffer;
  } cases[] = {
      {"never reads its reply", "GET /big HTTP/1.1\r\nHost: x\r\n\r\n", 4096},
      {"never finishes its body", "POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n1", 0},
  };
  for (const auto& c : cases) {
    StuckClients h;
    TestServer s(h.handler(), o);
    Socket older(s.port(), c.receiveBuffer);
    older.send(c.request);
    std::this_thread::sleep_for(300ms);
    Socket younger(s.port(), c.receiveBuffer);
    younger.send(c.request);
    std::this_thread::sleep_for(300ms);
    Socket next(s.port());
    next.send("GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(next.readUntil("done /next", 5s).find("done /next"), std::string::npos) << c.name;
    EXPECT_TRUE(older.closedWithin(5s)) << c.name;
  }
}

TEST(HttpServerTest, GracefulShutdownWaitsForActiveRequestsAndClosesIdleOnes) {
  std::atomic<bool> finished{false};
  auto listener = std::move(*http::Listener::listen("127.0.0.1:0"));
  const int port = std::stoi(listener.address().substr(listener.address().rfind(':') + 1));
  http::Server server([&](http::Request& q, http::Reply& p) {
    if (q.path() == "/slow") {
      std::this_thread::sleep_for(300ms);
      finished = true;
    }
    p.write("done");
  });
  std::thread serving([&] { EXPECT_TRUE(server.serve(listener)); });
  Socket idle(port);
  idle.send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
  idle.readUntil("done");
  Socket busy(port);
  busy.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(server.shutdown(10s));
  EXPECT_TRUE(finished);
  EXPECT_NE(busy.readUntil("done").find("Connection: close"), std::string::npos);
  EXPECT_TRUE(idle.closedWithin(5s));
  serving.join();
}
