#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "support/http_client.h"
#include "support/http_server.h"
#include "support/url.h"

using namespace kelo;
using namespace std::chrono_literals;

namespace {

// A local server with a few misbehaving routes, on a free loopback port.
class TestServer {
 public:
  TestServer()
      : listener_(http::Listener::listen("127.0.0.1:0").value()), server_([this](auto& q, auto& p) { handle(q, p); }) {
    base = "http://" + listener_.address();
    thread_ = std::jthread([this] { (void)server_.serve(listener_); });
  }
  ~TestServer() {
    server_.closeAll();
    server_.shutdown(0ms);
  }

  std::string base;

 private:
  static void handle(http::Request& q, http::Reply& p) {
    const std::string path = q.path();
    if (path == "/echo") {
      const auto& body = q.body();
      p.headers().set("X-Seen", "yes");
      p.write(q.method() + "|" + q.headers().get("Authorization") + "|" + q.headers().get("X-Test") + "|" + body.data);
    } else if (path.rfind("/status/", 0) == 0) {
      p.setStatus(std::atoi(path.c_str() + 8));
      p.write("status body");
    } else if (path.rfind("/bytes/", 0) == 0) {
      p.write(std::string(std::strtoul(path.c_str() + 7, nullptr, 10), 'x'));
    } else if (path == "/stall") {
      p.write("first");
      p.flush();
      q.context().sleepFor(30s);
    } else if (path == "/lines") {
      for (const char* piece : {"al", "pha\r\nbe", "ta\n\n", "gamma"}) {
        p.write(piece);
        p.flush();
      }
    } else if (path == "/redirect") {
      p.setStatus(std::atoi(q.queryValue("code").c_str()));
      p.headers().set("Location", q.queryValue("to"));
      p.write("moved");
    } else {
      p.setStatus(404);
    }
  }

  http::Listener listener_;
  http::Server server_;
  std::jthread thread_;
};

Result<http::ClientResponse> get(http::Client& c, std::string url, size_t cap = 1 << 20) {
  http::ClientRequest r;
  r.url = std::move(url);
  r.maxBodyBytes = cap;
  return c.send(Context(), r);
}

}  // namespace

TEST(HttpClient, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  TestServer s;
  http::Client c;
  http::ClientRequest r;
  r.method = "POST";
  r.url = s.base + "/echo";
  r.headers.set("Authorization", "Bearer abc");
  r.headers.set("X-Test", "1");
  r.headers.set("Content-Type", "text/plain");
  r.body = std::string(1 << 20, 'b');
  auto res = c.send(Context(), r);
  ASSERT_TRUE(res) << res.errorText();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->headers.get("x-seen"), "yes");
  EXPECT_TRUE(res->body == "POST|Bearer abc|1|" + r.body) << res->body.substr(0, 100);

  // Other statuses are answers, not failures.
  auto missing = get(c, s.base + "/status/503");
  ASSERT_TRUE(missing) << missing.errorText();
  EXPECT_EQ(missing->status, 503);
  EXPECT_EQ(missing->body, "status body");
}

TEST(HttpClient, RefusesHeaderInjectionAndForeignSchemes) {
  http::Client c;
  http::ClientRequest r;
  r.url = "http://127.0.0.1:9/echo";
  r.headers.set("X-Test", "a\r\nX-Evil: 1");
  EXPECT_EQ(c.send(Context(), r).errorText(), "A network request has an invalid header.");
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "not a url"}) {
    EXPECT_EQ(get(c, url).errorText(), "The address of a network request is not a valid web address.") << url;
  }
}

TEST(HttpClient, BodyCapIsHard) {
  TestServer s;
  http::Client c;
  auto exact = get(c, s.base + "/bytes/1000", 1000);
  ASSERT_TRUE(exact) << exact.errorText();
  EXPECT_EQ(exact->body.size(), 1000u);
  auto over = get(c, s.base + "/bytes/1001", 1000);
  ASSERT_FALSE(over);
  EXPECT_NE(over.errorText().find("larger than the 1000 bytes allowed"), std::string::npos) << over.errorText();
}

TEST(HttpClient, CancellingTheContextAbortsAStalledBody) {
  TestServer s;
  http::Client c(60s);
  Context ctx = Context().withCancel();
  http::ClientRequest r;
  r.url = s.base + "/stall";
  auto x = c.open(ctx, r);
  ASSERT_TRUE(x) << x.errorText();
  EXPECT_EQ((*x)->status(), 200);
  auto first = (*x)->read();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "first");
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.cancel();
  });
  auto next = (*x)->read();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.errorText(), Context::kCanceled);
  // A context that has already ended sends nothing.
  EXPECT_EQ(c.open(ctx, r).errorText(), Context::kCanceled);
}

TEST(HttpClient, LimitsCoverTheWholeStreamedExchange) {
  TestServer s;
  http::ClientRequest r;
  r.url = s.base + "/stall";

  http::Client shortLimit(300ms);
  auto x = shortLimit.open(Context(), r);
  ASSERT_TRUE(x) << x.errorText();
  ASSERT_TRUE((*x)->read());
  auto late = (*x)->read();
  ASSERT_FALSE(late);
  EXPECT_NE(late.errorText().find("took longer than 300 milliseconds"), std::string::npos) << late.errorText();
  EXPECT_FALSE((*x)->read()) << "a failed exchange stays failed";

  // A per-request limit shortens the client's; a context deadline ends it too.
  http::Client c(60s);
  r.timeout = 200ms;
  auto perCall = c.send(Context(), r);
  ASSERT_FALSE(perCall);
  EXPECT_NE(perCall.errorText().find("took longer than"), std::string::npos);
  r.timeout = 0ms;
  auto ctxLimited = c.send(Context().withTimeout(200ms), r);
  EXPECT_EQ(ctxLimited.errorText(), Context::kDeadlineExceeded);
}

TEST(HttpClient, ReadLineJoinsPiecesAndReportsTheEnd) {
  TestServer s;
  http::Client c;
  http::ClientRequest r;
  r.url = s.base + "/lines";
  auto x = c.open(Context(), r);
  ASSERT_TRUE(x) << x.errorText();
  std::vector<std::string> lines;
  for (;;) {
    auto line = (*x)->readLine(100);
    ASSERT_TRUE(line) << line.errorText();
    if (!*line) break;
    lines.push_back(**line);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"alpha", "beta", "", "gamma"}));

  auto y = c.open(Context(), r);
  ASSERT_TRUE(y);
  EXPECT_FALSE((*y)->readLine(3)) << "\"alpha\" is longer than 3 bytes";
}

TEST(HttpClient, RedirectPolicy) {
  TestServer s;
  http::Client c;
  const std::string echo = s.base + "/echo";
  auto redirectTo = [&](const std::string& to, int code = 302) {
    return s.base + "/redirect?code=" + std::to_string(code) + "&to=" + percentEncode(to);
  };

  auto unfollowed = get(c, redirectTo(echo));
  ASSERT_TRUE(unfollowed);
  EXPECT_EQ(unfollowed->status, 302);
  EXPECT_EQ(unfollowed->headers.get("Location"), echo);

  http::ClientRequest r;
  r.method = "POST";
  r.body = "payload";
  r.maxRedirects = 2;
  r.headers.set("Authorization", "Bearer secret");
  struct Case {
    std::string url;
    bool ok;
    std::string body;
  } cases[] = {
      // Same server: a 307 keeps method, body and credentials.
      {redirectTo(echo, 307), true, "POST|Bearer secret||payload"},
      // 303 turns into a GET without the body.
      {redirectTo(echo, 303), true, "GET|Bearer secret||"},
      // Another host name: the credentials stay behind.
      {redirectTo("http://localhost:" + s.base.substr(s.base.rfind(':') + 1) + "/echo", 307), true, "POST|||payload"},
      // Two hops are allowed, three are not followed.
      {redirectTo(redirectTo(echo, 307), 307), true, "POST|Bearer secret||payload"},
      {redirectTo(redirectTo(redirectTo(echo, 307), 307), 307), true, "moved"},
      // Plain http is followed only to a loopback host.
      {redirectTo("http://example.invalid/x", 307), false, ""},
      {redirectTo("ftp://127.0.0.1/x", 307), false, ""},
  };
  for (const auto& k : cases) {
    r.url = k.url;
    auto res = c.send(Context(), r);
    ASSERT_EQ(res.ok(), k.ok) << k.url << ": " << (res ? res->body : res.errorText());
    if (k.ok) {
      EXPECT_EQ(res->body, k.body) << k.url;
    }
  }
}

TEST(HttpClient, LoopbackTargetsBypassTheProxy) {
  TestServer s;
  // A proxy that accepts nothing: any request sent through it fails.
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  http::Client c;
  auto res = get(c, s.base + "/echo");
  ::unsetenv("http_proxy");
  ASSERT_TRUE(res) << res.errorText();
  EXPECT_EQ(res->status, 200);
}

TEST(HttpClient, ConnectionBrokenMidBodyFails) {
  // Promises 100 bytes, sends 5 and hangs up.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::jthread peer([fd] {
    const int c = ::accept(fd, nullptr, nullptr);
    char buf[4096];
    [[maybe_unused]] auto n = ::recv(c, buf, sizeof buf, 0);
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhello";
    n = ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(c);
  });
  http::Client c;
  auto res = get(c, "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/");
  peer.join();
  ::close(fd);
  ASSERT_FALSE(res);
  EXPECT_NE(res.errorText().find("failed"), std::string::npos) << res.errorText();
}
