// The studio bridge against a scripted worker on a free loopback port: when
// the worker is (re)started, how much of each reply is read, and how an
// action that hangs ends with the caller.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "clips/studio_bridge.h"
#include "support/http_server.h"

using namespace kelo;
using namespace std::chrono_literals;

namespace {

constexpr const char* kPage = R"(<head><meta name="kelo-csrf" content="tok-1"></head>)";

// A stand-in worker that can be started and stopped on one fixed port. Each
// route ("GET /api/status") answers as scripted; every request is noted.
class FakeWorker {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    bool hang = false;  // waits until the request ends instead
  };

  FakeWorker() {
    auto reserved = http::Listener::listen("127.0.0.1:0");
    address_ = reserved.value().address();
    answers_["GET /api/status"] = {200, R"({"version":"0.6.13"})"};
    answers_["GET /"] = {200, kPage};
  }
  ~FakeWorker() { stop(); }

  std::string base() const { return "http://" + address_; }

  void answer(const std::string& route, Answer a) {
    std::lock_guard lock(mu_);
    answers_[route] = std::move(a);
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::string lastToken() {
    std::lock_guard lock(mu_);
    return token_;
  }

  void start() {
    if (server_) return;
    listener_.emplace(http::Listener::listen(address_).value());
    server_ = std::make_unique<http::Server>([this](http::Request& q, http::Reply& p) { handle(q, p); });
    serving_ = std::jthread([this] { (void)server_->serve(*listener_); });
  }
  void stop() {
    if (!server_) return;
    server_->closeAll();
    server_->shutdown(0ms);
    serving_ = {};
    server_.reset();
    listener_.reset();
  }

 private:
  void handle(http::Request& q, http::Reply& p) {
    const std::string route = q.method() + " " + q.path();
    Answer a{404, R"({"detail":"Not Found"})"};
    {
      std::lock_guard lock(mu_);
      seen_.push_back(q.method() == "POST" ? route + " " + q.body().data : route);
      if (q.method() == "POST") token_ = q.headers().get("x-kelo-csrf");
      if (auto it = answers_.find(route); it != answers_.end()) a = it->second;
    }
    if (a.hang) {
      q.context().sleepFor(60s);
      return;
    }
    p.setStatus(a.status);
    p.write(a.body);
  }

  std::string address_;
  std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> seen_;
  std::string token_;
  std::optional<http::Listener> listener_;
  std::unique_ptr<http::Server> server_;
  std::jthread serving_;
};

// The launch route as the bridge sees it: its reply (or failure), and whether
// the worker then listens.
struct Launch {
  Result<Json> reply = Json{{"url", "http://127.0.0.1:8765"}, {"status", "started"}};
  bool starts = true;
};

struct Bridge {
  FakeWorker worker;
  Launch launch;
  int launches = 0;

  Result<Json> run(const std::string& action, const Json& args = Json::object(), const Context& ctx = Context()) {
    const StudioLink link{worker.base(), [this](const Context&) {
                            ++launches;
                            if (launch.starts) worker.start();
                            return launch.reply;
                          }};
    return clipsAction(ctx, link, action, args);
  }
};

std::string shown(const Result<Json>& r) { return r ? r->dump() : "error:" + r.errorText(); }

// A JSON object of exactly `size` bytes: a padding member, then `rest`.
std::string padded(size_t size, const std::string& rest = "") {
  const std::string head = R"({"pad":")", tail = "\"" + rest + "}";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

}  // namespace

TEST(StudioBridge, StartsTheWorkerOnlyWhenNeeded) {
  const std::string preparing = std::string("error:") + kStudioPreparing;
  struct Case {
    const char* name;
    bool running;
    std::string status;  // the status reply's body
    Launch launch;
    int launches;
    std::string want;
  } cases[] = {
      {"current worker", true, R"({"version":"0.6.13"})", {}, 0, R"({"ok":true})"},
      {"older worker", true, R"({"version":"0.6.12"})", {}, 1, R"({"ok":true})"},
      {"version not a text", true, R"({"version":6.13})", {}, 1, R"({"ok":true})"},
      {"status not JSON", true, "starting", {}, 1, R"({"ok":true})"},
      {"nothing running", false, "", {}, 1, R"({"ok":true})"},
      // The page is fetched once more after a second launch, then given up.
      {"start fails quietly",
       false,
       "",
       {.starts = false},
       2,
       "error:Clips could not start. Open the studio to see setup details."},
      {"launch refused",
       false,
       "",
       {.reply = Error{"Clips worker isn't beside this EXE. Extract the full KELO package first."}, .starts = false},
       1,
       "error:Clips worker isn't beside this EXE. Extract the full KELO package first."},
      {"set-up running", false, "", {.reply = Json{{"preparing", true}}, .starts = false}, 1, preparing},
      {"set-up running, worker up",
       true,
       R"({"version":"0.6.12"})",
       {.reply = Json{{"preparing", true}}},
       1,
       preparing},
      {"preparing false", false, "", {.reply = Json{{"preparing", false}}}, 1, R"({"ok":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bridge b;
    b.launch = c.launch;
    b.worker.answer("GET /api/status", {200, c.status});
    b.worker.answer("POST /api/assistant/library", {200, R"({"ok":true})"});
    if (c.running) b.worker.start();
    EXPECT_EQ(shown(b.run("library", {{"query", "cat"}, {"limit", 5}})), c.want);
    EXPECT_EQ(b.launches, c.launches);
    const auto seen = b.worker.seen();
    const bool posted = !seen.empty() && seen.back().starts_with("POST");
    EXPECT_EQ(posted, c.want == R"({"ok":true})");
    if (posted) {
      EXPECT_EQ(seen.back(), R"(POST /api/assistant/library {"limit":5,"query":"cat"})");
      EXPECT_EQ(b.worker.lastToken(), "tok-1");
    }
  }
}

TEST(StudioBridge, UnsupportedActionsReachNothing) {
  Bridge b;
  b.worker.start();
  for (const char* action : {"Status", "", "status/../x", "sources"}) {
    EXPECT_EQ(shown(b.run(action)), "error:Unsupported studio action.") << action;
  }
  EXPECT_TRUE(b.worker.seen().empty());
  EXPECT_EQ(b.launches, 0);
}

TEST(StudioBridge, RepliesAreReadOnlyUpToTheirLimits) {
  const std::string version = R"(,"version":"0.6.13")";
  const std::string status = R"({"version":"0.6.13"})";
  struct Case {
    const char* name;
    std::string status, page, reply;
    int launches;
    bool posted;
    std::string want;  // "" for success
  } cases[] = {
      {"all at their limits", padded(kStudioStatusRead, version),
       std::string(kStudioPageRead - std::strlen(kPage), ' ') + kPage, padded(kStudioReplyRead), 0, true, ""},
      // A status reply cut at its limit no longer decodes: the worker counts
      // as unknown and is launched.
      {"long status", padded(kStudioStatusRead + 1, version), kPage, "{}", 1, true, ""},
      {"token past the page limit", status, std::string(kStudioPageRead, ' ') + kPage, "{}", 0, false,
       "The studio session is unavailable. Reload Clips."},
      {"long reply", status, kPage, padded(kStudioReplyRead + 1), 0, true, "The studio needs an update. Reload Clips."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bridge b;
    b.worker.answer("GET /api/status", {200, c.status});
    b.worker.answer("GET /", {200, c.page});
    b.worker.answer("POST /api/assistant/drafts", {200, c.reply});
    b.worker.start();
    const auto r = b.run("drafts");
    EXPECT_EQ(r ? "" : r.errorText(), c.want);
    EXPECT_EQ(b.launches, c.launches);
    EXPECT_EQ(b.worker.seen().back().starts_with("POST"), c.posted);
  }
}

TEST(StudioBridge, AHangingActionEndsWithTheCaller) {
  Bridge b;
  b.worker.answer("POST /api/assistant/queue", {.hang = true});
  b.worker.start();
  const auto started = std::chrono::steady_clock::now();
  const auto r = b.run("queue", Json::object(), Context().withTimeout(300ms));
  EXPECT_EQ(shown(r), "error:The studio action could not finish. Check Clips activity before retrying a change.");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

  // An ended request starts no worker.
  b.worker.stop();
  const Context ended = Context().withCancel();
  ended.cancel();
  EXPECT_FALSE(b.run("queue", Json::object(), ended));
  EXPECT_EQ(b.launches, 0);
}

TEST(StudioBridge, PageToken) {
  struct Case {
    std::string page;
    std::optional<std::string> want;
  } cases[] = {
      {kPage, "tok-1"},
      {R"(<meta name="kelo-csrf" content="a b=c'd">)", "a b=c'd"},
      {R"(<meta name="kelo-csrf" content="">  <meta name="kelo-csrf" content="second">)", "second"},
      {R"(<meta name="kelo-csrf" content="unterminated)", std::nullopt},
      {R"(<meta content="tok" name="kelo-csrf">)", std::nullopt},
      {R"(<meta name='kelo-csrf' content='tok'>)", std::nullopt},
      {R"(<meta name="KELO-CSRF" content="tok">)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(studioPageToken(c.page), c.want) << c.page;
}
