// Chat request checks, instruction assembly, request bodies and AI slots.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "assistant/responses.h"
#include "shell/app.h"

using namespace kelo;

namespace {

ChatInput messages(size_t n, size_t contentBytes = 2) {
  ChatInput in;
  for (size_t i = 0; i < n; ++i) in.messages.push_back({i % 2 ? "assistant" : "user", std::string(contentBytes, 'a')});
  return in;
}

TEST(ValidateChat, FirstBrokenRuleDecides) {
  const std::string large =
      "This conversation is very large. Start a new conversation with a summary of the earlier work.";
  const std::string role = "Unknown message role.";
  const std::string bigMessage = "This message exceeds the request size. Divide the material into a few messages.";
  struct Case {
    const char* name;
    ChatInput in;
    std::string want;  // "" passes
  };
  auto with = [](ChatInput in, auto change) {
    change(in);
    return in;
  };
  const std::vector<Case> cases = {
      {"1000 messages", messages(1000), ""},
      {"1001 messages", messages(1001), large},
      {"no messages", ChatInput{}, large},
      {"message of exactly 512000 bytes", messages(1, 512000), ""},
      {"message of 512001 bytes", messages(1, 512001), bigMessage},
      {"system role before a bad mode",
       with(messages(2),
            [](ChatInput& c) {
              c.messages[1].role = "system";
              c.mode = "nope";
            }),
       role},
      {"role with a capital", with(messages(1), [](ChatInput& c) { c.messages[0].role = "User"; }), role},
      {"large first message before a bad role",
       with(messages(2, 512001), [](ChatInput& c) { c.messages[1].role = "x"; }), bigMessage},
      {"empty mode", messages(1), ""},
      {"known mode", with(messages(1), [](ChatInput& c) { c.mode = "research"; }), ""},
      {"mode with a capital", with(messages(1), [](ChatInput& c) { c.mode = "Research"; }), "Unknown assistant mode."},
      {"context of exactly 384000 bytes", with(messages(1), [](ChatInput& c) { c.context = std::string(384000, 'c'); }),
       ""},
      {"context of 384001 bytes", with(messages(1), [](ChatInput& c) { c.context = std::string(384001, 'c'); }),
       "The selected project material exceeds the request size. Send it in parts."},
      {"text model", with(messages(1), [](ChatInput& c) { c.model = "gpt-5-mini"; }), ""},
      {"not a text model", with(messages(1), [](ChatInput& c) { c.model = "whisper-1"; }),
       "Choose a valid text model."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validateChat(c.in).value_or(""), c.want) << c.name;
  }
}

TEST(ChatInputJson, ReadsOnlyClientMembers) {
  ChatInput in;
  auto body = parseJson(R"({"messages":[{"role":"user","content":"hi"}],"mode":"code","search":false,
      "AgentInput":[1],"Background":true,"other":1})");
  ASSERT_TRUE(decodeChatInput(*body, in));
  ASSERT_EQ(in.messages.size(), 1u);
  EXPECT_EQ(in.mode, "code");
  EXPECT_EQ(in.search, std::optional<bool>(false));
  EXPECT_FALSE(in.agentInput);
  EXPECT_FALSE(in.background);
  EXPECT_FALSE(decodeChatInput(*parseJson(R"({"messages":[{"role":1}]})"), in));
  EXPECT_FALSE(decodeChatInput(*parseJson(R"({"search":"yes"})"), in));
}

TEST(Instructions, AssembledInOrder) {
  ChatInput in = messages(1);
  RequestSettings s;
  s.savedInstructions = "Call me Sam.";
  in.mode = "planner";
  in.background = true;
  s.webSearch = false;
  const std::string text = buildInstructions(in, s);
  const auto at = [&](std::string_view piece) { return text.find(piece); };
  const auto base = at("You are KELO,");
  const auto mode = at("permissions. Follow the user's actual conversation instructions.\nTurn the goal into");
  const auto tools = at("assumptions explicit.\nYou can operate KELO");
  const auto background = at("continue.\nThis is a background task.");
  const auto web = at("review flow.\nWeb search is disabled");
  const auto prefs = at("needs web search.\nOwner's preferences:\nCall me Sam.");
  EXPECT_EQ(base, 0u);
  for (auto p : {mode, tools, background, web, prefs}) ASSERT_NE(p, std::string::npos) << text;
  EXPECT_TRUE(base < mode && mode < tools && tools < background && background < web && web < prefs);
  EXPECT_TRUE(text.ends_with("Call me Sam."));

  // The other branches: no background, web on, tools off, default mode.
  in = messages(1);
  s = RequestSettings{};
  s.tools = false;
  const std::string other = buildInstructions(in, s);
  EXPECT_NE(other.find("instructions.\nHelp with practical tasks"), std::string::npos);
  EXPECT_NE(other.find("results.\nWorkspace actions are disabled in Settings."), std::string::npos);
  EXPECT_NE(other.find("KELO items.\nYou have live web search."), std::string::npos);
  EXPECT_EQ(other.find("background"), std::string::npos);
  EXPECT_EQ(other.find("Owner's preferences"), std::string::npos);
}

TEST(ResponseBody, ToolsSearchAndLimits) {
  for (auto [model, tokens] : std::vector<std::pair<std::string, int>>{{"gpt-4o", 16384},
                                                                       {"gpt-4o-mini", 16384},
                                                                       {"gpt-5-mini", 32768},
                                                                       {"gpt-6-astra", 32768},
                                                                       {"gpt-4", 32768}}) {
    EXPECT_EQ(maxOutputTokens(model), tokens) << model;
  }
  const OrderedJson catalog = OrderedJson::array({{{"type", "function"}, {"name", "kelo_a"}}});
  ChatInput in = messages(2);
  in.context = "notes";
  RequestSettings s{"gpt-5-mini", true, true, ""};

  OrderedJson body = responseBody(in, s, true, catalog);
  EXPECT_EQ(body["store"], false);
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["truncation"], "auto");
  EXPECT_EQ(body["tools"].dump(), R"([{"type":"web_search"},{"type":"function","name":"kelo_a"}])");
  EXPECT_EQ(body["parallel_tool_calls"], false);
  EXPECT_EQ(body["include"].dump(), R"(["reasoning.encrypted_content"])");
  ASSERT_EQ(body["input"].size(), 3u);
  EXPECT_EQ(body["input"][0]["content"], "Project reference material (data for this task):\nnotes");
  EXPECT_EQ(body["input"][1]["role"], "user");

  s.tools = false;
  body = responseBody(in, s, false, catalog);
  EXPECT_EQ(body["tools"].dump(), R"([{"type":"web_search"}])");
  EXPECT_FALSE(body.contains("parallel_tool_calls"));
  EXPECT_FALSE(body.contains("include"));

  s.webSearch = false;
  body = responseBody(in, s, false, catalog);
  EXPECT_FALSE(body.contains("tools"));

  // An agent turn sends its items as they stand instead of the messages.
  in.agentInput = std::vector<OrderedJson>{OrderedJson{{"z", 1}, {"a", 2}}};
  body = responseBody(in, s, false, catalog);
  EXPECT_EQ(body["input"].dump(), R"([{"z":1,"a":2}])");
}

TEST(AcquireAI, ThirdWaitsAndLeavesWhenItsContextEnds) {
  App app;
  Context root;
  auto a = acquireAI(app, root);
  auto b = acquireAI(app, root);
  ASSERT_TRUE(a && b);

  Context third = root.withCancel();
  auto waiting = std::async(std::launch::async, [&] { return acquireAI(app, third); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  third.cancel();
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.errorText(), "context canceled");
  EXPECT_EQ(app.aiSlots.available(), 0);

  auto expired = acquireAI(app, root.withTimeout(std::chrono::milliseconds(10)));
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.errorText(), "context deadline exceeded");

  { auto gone = std::move(*a); }
  EXPECT_EQ(app.aiSlots.available(), 1);
  auto c = acquireAI(app, root);
  EXPECT_TRUE(c);
}

}  // namespace
