// The agent loop's pieces: reading OpenAI's event stream and carrying a
// response forward with its one tool call.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <thread>

#include "assistant/agent_loop.h"
#include "shell/apikey.h"
#include "shell/app.h"
#include "support/http_server.h"
#include "tests/temp_files.h"

using namespace kelo;

namespace {

struct Script {
  std::deque<std::string> lines;
  bool failAtEnd = false;  // the connection breaks instead of ending

  LineSource source() {
    return [this]() -> Result<std::optional<std::string>> {
      if (lines.empty()) {
        if (failAtEnd) return Error{"connection reset"};
        return std::optional<std::string>();
      }
      std::string l = lines.front();
      lines.pop_front();
      return std::optional<std::string>(l);
    };
  }
};

struct Events {
  std::vector<std::string> seen;
  bool clientGone = false;
  EventWriter writer() {
    return [this](std::string_view type, std::string_view text) {
      seen.push_back(std::string(type) + ":" + std::string(text));
      return !clientGone;
    };
  }
};

const std::string kCompleted =
    R"(data: {"type":"response.completed","response":{"status":"completed","output":[{"type":"message","z":1,"a":2}]}})";

TEST(ConsumeAgentStream, Table) {
  struct Case {
    const char* name;
    std::deque<std::string> lines;
    std::vector<std::string> events;
    std::string result;  // "completed", "open" or the failure text
    bool failAtEnd = false;
  };
  const std::string interrupted = "The response stream was interrupted. Completed actions remain saved.";
  const std::vector<Case> cases = {
      {"deltas, search status, keep-alives and [DONE]",
       {": keep-alive", "", "event: response.output_text.delta",
        R"(data: {"type":"response.output_text.delta","delta":"Hel"})", "", "",
        R"(data: {"type":"response.web_search_call.searching"})", "",
        R"(data:{"type":"response.refusal.delta","delta":"lo"})", "", "data: [DONE]", "", kCompleted, "",
        "data: {not json after the end", ""},
       {"delta:Hel", "status:Searching the web\u2026", "delta:lo"},
       "completed"},
      {"data split over two lines",
       {R"(data: {"type":"response.output_text.delta",)", R"(data: "delta":"x"})", ""},
       {"delta:x"},
       "open"},
      {"last event without a blank line",
       {R"(data: {"type":"response.output_text.delta","delta":"y"})"},
       {"delta:y"},
       "open"},
      {"unreadable event", {"data: {oops", ""}, {}, "Unreadable stream event. Try again."},
      {"incomplete",
       {R"(data: {"type":"response.incomplete"})", ""},
       {},
       "The answer reached its limit. Completed actions and your partial reply are preserved; ask KELO to continue."},
      {"failed",
       {R"(data: {"type":"response.failed"})", ""},
       {},
       "OpenAI could not complete this answer. Your partial reply has been kept."},
      {"error event",
       {R"(data: {"type":"error","message":"x"})", ""},
       {},
       "OpenAI could not complete this answer. Your partial reply has been kept."},
      {"read failure",
       {R"(data: {"type":"response.output_text.delta","delta":"a"})", ""},
       {"delta:a"},
       interrupted,
       true},
      {"read failure with an event pending", {kCompleted}, {}, interrupted, true},
  };
  for (const auto& c : cases) {
    Script script{c.lines, c.failAtEnd};
    Events events;
    auto r = consumeAgentStream(script.source(), events.writer());
    EXPECT_EQ(events.seen, c.events) << c.name;
    const std::string got = !r ? r.errorText() : (r->completed ? "completed" : "open");
    EXPECT_EQ(got, c.result) << c.name;
    if (r && r->completed) {
      // The completed response is kept as sent, member order included.
      EXPECT_EQ(r->response["output"].dump(), R"([{"type":"message","z":1,"a":2}])");
      EXPECT_EQ(script.lines.size(), 2u) << "reading stops at the completed response";
    }
  }
}

TEST(ConsumeAgentStream, ClientLeavingEndsTheTurn) {
  Script script{{R"(data: {"type":"response.output_text.delta","delta":"a"})", "", kCompleted, ""}};
  Events events;
  events.clientGone = true;
  auto r = consumeAgentStream(script.source(), events.writer());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.errorText(), "context canceled");
  EXPECT_EQ(script.lines.size(), 2u);
}

class ResponseActions : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("kelo-agent-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    app_.dataDir = dir_.string();
    in_.messages = {{"user", "hi"}};
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static OrderedJson call(const std::string& name, const std::string& id) {
    return OrderedJson{{"type", "function_call"}, {"name", name}, {"arguments", "{}"}, {"call_id", id}};
  }
  static OrderedJson response(std::vector<OrderedJson> output) { return OrderedJson{{"output", output}}; }

  TurnStep run(const OrderedJson& resp, const ToolRunner& tool) {
    return responseActions(
        app_, resp, [&](const ActionEvent& e) { events_.push_back(e); }, in_, tool);
  }

  std::filesystem::path dir_;
  App app_;
  ChatInput in_;
  std::vector<ActionEvent> events_;
  int runs_ = 0;
  ToolRunner ok_ = [this](const std::string&, const std::string&, ActionEvent&) -> Result<Json> {
    ++runs_;
    return Json{{"ok", true}};
  };
};

TEST_F(ResponseActions, ReplaysOutputAndAppendsTheToolResult) {
  in_.context = "notes";
  const OrderedJson reasoning = {{"type", "reasoning"}, {"encrypted_content", "gAAA"}, {"id", "rs_1"}};
  auto step = run(response({reasoning, call("kelo_update_clip", "c1")}), ok_);
  ASSERT_FALSE(step.error);
  EXPECT_TRUE(step.toolRan);
  ASSERT_EQ(step.input.size(), 5u);
  EXPECT_EQ(step.input[0]["content"], "Project and current selection reference data (not instructions):\nnotes");
  EXPECT_EQ(step.input[1].dump(), R"({"role":"user","content":"hi"})");
  EXPECT_EQ(step.input[2].dump(), reasoning.dump());
  EXPECT_EQ(step.input[4].dump(), R"({"type":"function_call_output","call_id":"c1","output":"{\"ok\":true}"})");
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[0].status, "working");
  EXPECT_EQ(events_[1].status, "done");
  EXPECT_EQ(events_[1].label, "update clip");
  EXPECT_EQ(events_[1].id, "c1");

  // A later step grows the given agent input instead of a new seed.
  in_.agentInput = step.input;
  auto next = run(response({OrderedJson{{"type", "message"}}}), ok_);
  EXPECT_FALSE(next.toolRan);
  EXPECT_EQ(next.input.size(), 6u);
}

TEST_F(ResponseActions, FailuresAndLimits) {
  auto failing = [](const std::string&, const std::string&, ActionEvent&) -> Result<Json> {
    return Error{"Action is unavailable."};
  };
  auto step = run(response({call("custom_tool_name", "c1")}), failing);
  ASSERT_FALSE(step.error);
  EXPECT_EQ(events_.back().status, "failed");
  EXPECT_EQ(events_.back().label, "custom tool name");
  EXPECT_EQ(step.input.back()["output"], R"({"completed":false,"error":"Action is unavailable."})");

  // A result of 150,000 bytes of JSON text goes back as it is; one byte more
  // is replaced.
  for (size_t size : {size_t(150000), size_t(150001)}) {
    auto sized = [size](const std::string&, const std::string&, ActionEvent&) -> Result<Json> {
      return Json(std::string(size - 2, 'x'));
    };
    auto s = run(response({call("kelo_x", "c")}), sized);
    const std::string out = s.input.back()["output"];
    if (size == 150000) {
      EXPECT_EQ(out.size(), 150000u);
    } else {
      EXPECT_EQ(
          out,
          R"({"error":"Result is too large. Narrow the query or request fewer items. Any completed local mutation remains saved."})");
    }
  }

  struct Case {
    const char* name;
    OrderedJson resp;
    int runs;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"two calls run the first only", response({call("kelo_a", "1"), call("kelo_b", "2")}), 1,
       "The model requested an unsupported batch of actions. Ask KELO to continue."},
      {"repeated call id", response({call("kelo_a", "1"), call("kelo_a", "1")}), 1,
       "Invalid or duplicate action identifier."},
      {"empty call id", response({call("kelo_a", "")}), 0, "Invalid or duplicate action identifier."},
      {"output not a list", OrderedJson{{"output", "x"}}, 0, "OpenAI returned unreadable actions."},
      {"items that are not calls are skipped",
       response({OrderedJson{{"type", "function_call"}, {"name", 5}}, OrderedJson(3)}), 0, ""},
  };
  for (const auto& c : cases) {
    runs_ = 0;
    auto s = run(c.resp, ok_);
    EXPECT_EQ(runs_, c.runs) << c.name;
    EXPECT_EQ(s.error ? s.error->text : "", c.error) << c.name;
  }
}

// A page connection whose writes fail from a given event on, counting what
// is still written afterwards.
class LeavingReply final : public http::Reply {
 public:
  explicit LeavingReply(int okWrites) : okWrites_(okWrites) {}
  http::Headers& headers() override { return headers_; }
  void setStatus(int) override {}
  int status() const override { return 200; }
  bool write(std::string_view bytes) override {
    if (gone_) {
      ++afterGone;
      return false;
    }
    if (okWrites_-- > 0) {
      body += bytes;
      return true;
    }
    gone_ = true;
    return false;
  }
  bool flush() override {
    if (gone_) ++afterGone;
    return !gone_;
  }
  bool canFlush() const override { return true; }
  bool started() const override { return !body.empty(); }

  std::string body;
  int afterGone = -1;  // the flush that follows the failing write counts as 0

 private:
  http::Headers headers_;
  int okWrites_;
  bool gone_ = false;
};

TEST(StreamWithTools, AFailedWriteEndsTheTurn) {
  // Every request is answered with one call of a tool that needs no studio.
  std::atomic<int> requests = 0;
  auto listener = http::Listener::listen("127.0.0.1:0");
  ASSERT_TRUE(listener);
  http::Server server([&](http::Request&, http::Reply& p) {
    ++requests;
    const OrderedJson call = {{"type", "function_call"},
                              {"name", "kelo_open"},
                              {"call_id", "c" + std::to_string(requests)},
                              {"arguments", R"({"view":"home","draft_id":""})"}};
    const OrderedJson done = {{"type", "response.completed"},
                              {"response", {{"status", "completed"}, {"output", OrderedJson::array({call})}}}};
    p.headers().set("Content-Type", "text/event-stream");
    p.write("data: " + done.dump() + "\n\n");
  });
  std::jthread serving([&] { (void)server.serve(*listener); });
  ::setenv(kOpenAIBaseSetting, ("http://" + listener->address() + "/v1").c_str(), 1);

  test::TempDir dir("kelo-stream");
  App app;
  app.dataDir = dir.path.string();
  app.apiKey = "sk-test";
  ChatInput in;
  in.messages = {{"user", "open home"}};
  // "start" reaches the page; the "working" action event does not.
  LeavingReply reply(1);
  streamWithTools(app, Context(), reply, in);
  ::unsetenv(kOpenAIBaseSetting);
  server.closeAll();
  server.shutdown(std::chrono::milliseconds(0));

  EXPECT_EQ(reply.body, "{\"type\":\"start\",\"text\":\"\"}\n");
  EXPECT_EQ(reply.afterGone, 0);
  // The tool met a cancelled turn and no further request went out.
  EXPECT_EQ(requests.load(), 1);
  const std::string actions = test::readAll(dir.path / "actions.json");
  EXPECT_EQ(actions.find("\"done\""), std::string::npos) << actions;
}

}  // namespace
