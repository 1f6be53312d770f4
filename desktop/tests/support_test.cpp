// Contexts, slots, JSON reads, RFC 3339 times, addresses and atomic files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/ai_slots.h"
#include "support/context.h"
#include "support/files.h"
#include "support/json.h"
#include "support/rfc3339.h"
#include "support/url.h"

using namespace kelo;
using namespace std::chrono_literals;

TEST(ContextTest, CancelReachesChildrenAndCallbacksOnce) {
  Context root;
  Context parent = root.withCancel();
  Context child = parent.withTimeout(1h);
  std::atomic<int> fired{0};
  auto sub = child.onDone([&] { ++fired; });
  EXPECT_FALSE(child.done());
  parent.cancel();
  parent.cancel();
  EXPECT_TRUE(child.done());
  EXPECT_EQ(child.err(), Context::kCanceled);
  EXPECT_EQ(fired.load(), 1);
  EXPECT_FALSE(root.done());
  // A context derived from an ended one starts ended.
  EXPECT_TRUE(parent.withCancel().done());
}

TEST(ContextTest, DeadlinesEndWaitsAndAreInherited) {
  Context ctx = Context().withTimeout(30ms);
  Context later = ctx.withTimeout(1h);
  ASSERT_TRUE(later.deadline());
  EXPECT_EQ(*later.deadline(), *ctx.deadline());
  EXPECT_FALSE(ctx.sleepFor(10s));
  EXPECT_EQ(ctx.err(), Context::kDeadlineExceeded);
  EXPECT_EQ(later.err(), Context::kDeadlineExceeded);
}

TEST(ContextTest, CancelWakesASleeperOnAnotherThread) {
  Context ctx = Context().withCancel();
  std::thread t([ctx] {
    std::this_thread::sleep_for(20ms);
    ctx.cancel();
  });
  EXPECT_FALSE(ctx.sleepFor(1h));
  t.join();
}

TEST(SlotsTest, WaitEndsWithTheCallersContextAndSlotsComeBack) {
  Slots slots(2);
  Context ctx;
  {
    auto a = slots.acquire(ctx);
    auto b = slots.acquire(ctx);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(slots.available(), 0);
    Context waiting = Context().withCancel();
    std::thread t([waiting] {
      std::this_thread::sleep_for(20ms);
      waiting.cancel();
    });
    EXPECT_FALSE(slots.acquire(waiting));
    t.join();
  }
  EXPECT_EQ(slots.available(), 2);
}

TEST(JsonReaderTest, DecodingRules) {
  struct Record {
    std::string text = "keep";
    bool flag = false;
    int64_t number = 0;
    std::optional<bool> maybe;
  };
  auto decode = [](const char* body, Record& r) {
    auto v = parseJson(body);
    return v && JsonReader(*v)
                    .read("text", r.text)
                    .read("flag", r.flag)
                    .read("number", r.number)
                    .read("maybe", r.maybe)
                    .ok();
  };
  struct Case {
    const char* body;
    bool ok;
  } cases[] = {
      {R"({"text":"a","flag":true,"number":3,"maybe":false,"unknown":[1]})", true},
      {R"({})", true},
      {R"(null)", true},
      {R"({"text":null})", true},
      {R"({"text":1})", false},
      {R"({"flag":"true"})", false},
      {R"({"number":1.5})", false},
      {R"({"number":1e3})", false},
      {R"({"number":9223372036854775808})", false},
      {R"({"maybe":0})", false},
      {R"([])", false},
      {R"("text")", false},
      {R"({"text":"a"} trailing)", false},
      {R"({"text":"a")", false},
      {"", false},
      {"{\"text\":\"\xff\"}", false},
  };
  for (const auto& c : cases) {
    Record r;
    EXPECT_EQ(decode(c.body, r), c.ok) << c.body;
  }
  Record missing;
  ASSERT_TRUE(decode("{}", missing));
  EXPECT_EQ(missing.text, "keep");
  EXPECT_FALSE(missing.maybe.has_value());
}

TEST(JsonTest, WritingNeverThrowsOnInvalidText) {
  Json v = {{"a", std::string("\xff")}};
  EXPECT_EQ(dumpCompact(v), "{\"a\":\"\xef\xbf\xbd\"}");
  OrderedJson o = OrderedJson::object();
  o["z"] = 1;
  o["a"] = {{"b", true}};
  EXPECT_EQ(dumpIndented(o), "{\n  \"z\": 1,\n  \"a\": {\n    \"b\": true\n  }\n}");
}

TEST(JsonTest, QuotedStringsMatchTheSerializer) {
  for (const std::string& s :
       std::vector<std::string>{"", "gpt-5-mini", "say \"hi\"", "back\\slash", std::string("nul\0x", 5),
                                "tab\tnew\nline", "\x7f", "caf\xc3\xa9 \xe6\x97\xa5", "bad \xff byte"}) {
    EXPECT_EQ(jsonString(s), dumpCompact(Json(s))) << s;
  }
}

TEST(JsonTest, NestingDeeperThanTheLimitIsRefused) {
  auto nest = [](size_t depth, std::string_view open, std::string_view close, std::string_view inner = "1") {
    std::string s;
    for (size_t i = 0; i < depth; ++i) s += open;
    s += inner;
    for (size_t i = 0; i < depth; ++i) s += close;
    return s;
  };
  struct Case {
    std::string name, text;
    bool ok;
  } cases[] = {
      {"arrays at the limit", nest(kMaxJsonDepth, "[", "]"), true},
      {"arrays one past the limit", nest(kMaxJsonDepth + 1, "[", "]"), false},
      {"objects at the limit", nest(kMaxJsonDepth, "{\"a\":", "}"), true},
      {"objects one past the limit", nest(kMaxJsonDepth + 1, "{\"a\":", "}"), false},
      {"mixed one past the limit", "{\"a\":" + nest(kMaxJsonDepth, "[", "]") + "}", false},
      {"empty innermost value", nest(kMaxJsonDepth, "[", "]", ""), true},
      {"brackets inside texts do not count", "[\"" + std::string(1000, '[') + "\\\"{\"]", true},
      {"siblings do not add up",
       "[" + nest(kMaxJsonDepth - 1, "[", "]") + "," + nest(kMaxJsonDepth - 1, "[", "]") + "]", true},
      {"a hundred thousand levels", nest(100000, "[", "]"), false},
      {"unbalanced deep opening", std::string(100000, '['), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseJson(c.text).has_value(), c.ok) << c.name;
    EXPECT_EQ(parseOrderedJson(c.text).has_value(), c.ok) << c.name;
  }
}

TEST(Rfc3339Test, ParseAndFormat) {
  struct Case {
    const char* text;
    bool ok;
    int64_t seconds;
    int32_t nanos;
  } cases[] = {
      {"1970-01-01T00:00:00Z", true, 0, 0},
      {"2024-02-29T12:30:15.25Z", true, 1709209815, 250000000},
      {"2024-02-29T14:30:15+02:00", true, 1709209815, 0},
      {"0001-01-01T00:00:00Z", true, -62135596800, 0},
      {"2023-02-29T00:00:00Z", false, 0, 0},
      {"2024-01-01 00:00:00Z", false, 0, 0},
      {"2024-01-01T00:00:00", false, 0, 0},
      {"2024-01-01T24:00:00Z", false, 0, 0},
      {"2024-01-01T00:00:00.Z", false, 0, 0},
      {"2024-01-01T00:00:00+0200", false, 0, 0},
      {"2024-01-01T00:00:00Zjunk", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto t = rfc3339::parse(c.text);
    ASSERT_EQ(t.has_value(), c.ok) << c.text;
    if (t) {
      EXPECT_EQ(t->seconds, c.seconds) << c.text;
      EXPECT_EQ(t->nanos, c.nanos) << c.text;
    }
  }
  EXPECT_EQ(rfc3339::format({1709209815, 250000000}), "2024-02-29T12:30:15.25Z");
  EXPECT_EQ(rfc3339::format({1709209815, 250000000}, rfc3339::Fraction::None), "2024-02-29T12:30:15Z");
  EXPECT_EQ(rfc3339::format({1709209815, 0}, rfc3339::Fraction::Trimmed, -5 * 3600), "2024-02-29T07:30:15-05:00");
  EXPECT_EQ(rfc3339::format(Timestamp::zero()), "0001-01-01T00:00:00Z");
  EXPECT_LT(Timestamp::zero(), Timestamp::now());
}

TEST(UrlTest, ServiceBaseAcceptsHttpsOrLoopbackHttp) {
  struct Case {
    const char* value;
    const char* result;  // nullptr: refused
  } cases[] = {
      {"https://api.openai.com/v1/", "https://api.openai.com/v1"},
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000"},
      {"http://127.0.0.7:9000/base", "http://127.0.0.7:9000/base"},
      {"http://localhost:1/", "http://localhost:1"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"http://example.com", nullptr},
      {"http://127.0.0.1.example.com", nullptr},
      {"ftp://127.0.0.1", nullptr},
      {"https://user:pw@example.com", nullptr},
      {"https://", nullptr},
      {"not a url", nullptr},
      {"https://example.com:99999", nullptr},
      {"https://a[::1]:80ps:/", nullptr},
      {"https://[example.com]/", nullptr},
  };
  for (const auto& c : cases) {
    auto r = serviceBase(c.value);
    if (c.result) {
      ASSERT_TRUE(r) << c.value << ": " << (r ? "" : r.errorText());
      EXPECT_EQ(*r, c.result);
    } else {
      EXPECT_FALSE(r) << c.value;
    }
  }
}

TEST(UrlTest, HostHeaderNamesOneHostAndAtMostAPort) {
  struct Case {
    const char* value;
    bool ok;
  } cases[] = {
      {"127.0.0.1:48791", true},
      {"localhost", true},
      {"[::1]:48791", true},
      {"example.com:0", true},
      {"", true},
      {"x%41y", true},
      {"127.0.0.1:48791@evil.test", false},
      {"user@127.0.0.1", false},
      {"127.0.0.1:abc", false},
      {"127.0.0.1:65536", false},
      {"127.0.0.1:123456", false},
      {"127.0.0.1:", false},
      {"127.0.0.1:1:2", false},
      {"[::1", false},
      {"[::1]x", false},
      {"[]", false},
      {"a b", false},
      {"a/b", false},
      {"x%4", false},
      {"[::g]", false},
      {"h\x80st", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validHostHeader(c.value), c.ok) << c.value;
}

TEST(UrlTest, SplitHostPortLikeTheHostRuleNeeds) {
  struct Case {
    const char* in;
    bool ok;
    const char* host;
  } cases[] = {
      {"localhost:48791", true, "localhost"}, {"127.0.0.1:1", true, "127.0.0.1"},
      {"[::1]:48791", true, "::1"},           {"localhost", false, ""},
      {"localhost:", true, "localhost"},      {"a:b:c", false, ""},
  };
  for (const auto& c : cases) {
    std::string host, port;
    EXPECT_EQ(splitHostPort(c.in, host, port), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(host, c.host);
    }
  }
}

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("kelo-files-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  size_t entries(const std::filesystem::path& d) {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(d), {}));
  }
  std::filesystem::path dir_;
};

TEST_F(FilesTest, AtomicJsonWritesOwnerOnlyAndLeavesNothingBehind) {
  const auto target = (dir_ / "sub" / "state.json").string();
  ASSERT_TRUE(files::atomicJSON(target, Json{{"a", 1}}));
  EXPECT_EQ(files::read(target).data, "{\n  \"a\": 1\n}");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ / "sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(files::atomicJSON(target, Json{{"a", 2}}));
  EXPECT_EQ(entries(dir_ / "sub"), 1u);
}

TEST_F(FilesTest, ReplacingAFolderFailsAndLeavesNoTemporaryFile) {
  const auto target = dir_ / "taken";
  std::filesystem::create_directories(target / "inside");
  EXPECT_FALSE(files::atomicJSON(target.string(), Json{{"a", 1}}));
  EXPECT_EQ(entries(dir_), 1u);
  EXPECT_TRUE(files::read((dir_ / "missing").string()).missing());
}
