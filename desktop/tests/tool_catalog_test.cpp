// The tool catalogue and the argument checks.
#include <gtest/gtest.h>

#include <set>

#include "assistant/tool_catalog.h"
#include "assistant/tool_exec.h"
#include "shell/app.h"

using namespace kelo;

TEST(ToolCatalogTest, DeclarationsAreStrictAndComplete) {
  const auto tools = assistantTools();
  ASSERT_EQ(tools.size(), 20u);
  EXPECT_EQ(tools.front()["name"], "kelo_status");
  EXPECT_EQ(tools.back()["name"], "kelo_open");
  std::set<std::string> names;
  for (const auto& t : tools) {
    const std::string name = t["name"];
    names.insert(name);
    EXPECT_TRUE(name.starts_with("kelo_")) << name;
    EXPECT_EQ(t["type"], "function") << name;
    EXPECT_EQ(t["strict"], true) << name;
    EXPECT_FALSE(t["description"].get<std::string>().empty()) << name;
    const auto& params = t["parameters"];
    EXPECT_EQ(params["type"], "object") << name;
    EXPECT_EQ(params["additionalProperties"], false) << name;
    std::vector<std::string> keys;
    for (const auto& [k, _] : params["properties"].items()) keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(params["required"].get<std::vector<std::string>>(), keys) << name;
    // Every property is one of the four schema forms.
    for (const auto& [k, schema] : params["properties"].items()) {
      const std::string type = schema["type"];
      EXPECT_TRUE(type == "string" || type == "integer" || type == "boolean") << name << "." << k;
      EXPECT_EQ(schema.size(), schema.contains("enum") ? 2u : 1u) << name << "." << k;
    }
  }
  EXPECT_EQ(names.size(), 20u);

  const auto& saveTask = tools[4];
  EXPECT_EQ(saveTask["name"], "kelo_save_task");
  EXPECT_EQ(saveTask["parameters"]["required"],
            OrderedJson::parse(R"(["enabled","id","intervalMinutes","maxRuns","name","nextRun","prompt","schedule"])"));
  // Properties keep their declared order; enumerations too.
  EXPECT_EQ(saveTask["parameters"]["properties"].begin().key(), "id");
  EXPECT_EQ(tools[19]["parameters"]["properties"]["view"]["enum"],
            OrderedJson::parse(R"(["home","chat","clips","projects","agents","settings"])"));
  // The whole declaration's member order is fixed.
  EXPECT_EQ(dumpCompact(functionTool("kelo_x", "d", {})),
            R"({"type":"function","name":"kelo_x","description":"d","strict":true,)"
            R"("parameters":{"type":"object","properties":{},"required":[],"additionalProperties":false}})");
}

TEST(ToolCatalogTest, ValidateToolArgs) {
  struct Case {
    const char* tool;
    std::string args;
    const char* want;  // "" means accepted
  };
  const std::string prefs = R"("web_search":false,"speak_replies":true,"language":"","voice":"")";
  const Case cases[] = {
      {"kelo_status", "{}", ""},
      {"kelo_status", " { } ", ""},
      {"kelo_status", "null", "Invalid action fields."},
      {"kelo_status", "[]", "Invalid action fields."},
      {"kelo_status", "{", "Invalid action fields."},
      {"kelo_status", "{} {}", "Invalid action fields."},
      {"kelo_status", R"({"x":1})", "Action fields do not match the registered capability."},
      {"kelo_nope", "{}", "This action is not available to the assistant."},
      {"KELO_STATUS", "{}", "This action is not available to the assistant."},
      {"kelo_nope", "null", "Invalid action fields."},
      {"kelo_open", R"({"view":"home","draft_id":""})", ""},
      {"kelo_open", R"({"view":"home"})", "Action fields do not match the registered capability."},
      {"kelo_open", R"({"view":"home","draftid":""})", "Missing action field: draft_id"},
      {"kelo_open", R"({"view":"Home","draft_id":""})", "Unsupported action choice"},
      {"kelo_open", R"({"view":null,"draft_id":""})", "Invalid text field"},
      {"kelo_open", R"({"view":"home","draft_id":7})", "Invalid text field"},
      {"kelo_clips", R"({"query":"","limit":5})", ""},
      {"kelo_clips", R"({"query":"","limit":-5})", ""},
      {"kelo_clips", R"({"query":"","limit":5.5})", "Invalid number field"},
      {"kelo_clips", R"({"query":"","limit":5.0})", "Invalid number field"},
      {"kelo_clips", R"({"query":"","limit":5e0})", "Invalid number field"},
      {"kelo_clips", R"({"query":"","limit":"5"})", "Invalid number field"},
      {"kelo_clips", R"({"query":"","limit":null})", "Invalid number field"},
      {"kelo_clips", R"({"query":"","limit":true})", "Invalid number field"},
      {"kelo_clips", R"({"query":"","limit":9223372036854775807})", ""},
      {"kelo_clips", R"({"query":"","limit":-9223372036854775808})", ""},
      {"kelo_clips", R"({"query":"","limit":9223372036854775808})", "Invalid number field"},
      {"kelo_clips", R"({"query":"","limit":18446744073709551616})", "Invalid number field"},
      {"kelo_preferences", R"({"save":true,)" + prefs + "}", ""},
      {"kelo_preferences", R"({"save":"true",)" + prefs + "}", "Invalid switch field"},
      {"kelo_preferences", R"({"save":1,)" + prefs + "}", "Invalid switch field"},
      {"kelo_preferences", R"({"save":null,)" + prefs + "}", "Invalid switch field"},
  };
  // Deep nesting within the size limit is refused as undecodable, not a crash.
  const std::string deep = R"({"query":)" + std::string(29000, '[') + std::string(29000, ']') + R"(,"limit":1})";
  EXPECT_EQ(validateToolArgs("kelo_clips", deep).errorText(), "Invalid action fields.");
  for (const auto& c : cases) {
    auto r = validateToolArgs(c.tool, c.args);
    EXPECT_EQ(r ? std::string() : r.errorText(), c.want) << c.tool << " " << c.args;
  }
}

TEST(ToolCatalogTest, SizeLimitComesBeforeParsing) {
  // A valid object padded with white space to exactly the limit passes; one
  // byte more fails even though it would parse.
  std::string args = "{}";
  args.append(kMaxToolArgsBytes - args.size(), ' ');
  EXPECT_TRUE(validateToolArgs("kelo_status", args).ok());
  args += ' ';
  auto r = validateToolArgs("kelo_status", args);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.errorText(), "Action input is too large.");
  EXPECT_EQ(validateToolArgs("kelo_nope", args).errorText(), "Action input is too large.");
}

TEST(ToolCatalogTest, ReadingArguments) {
  auto r = validateToolArgs(
      "kelo_update_draft",
      R"({"id":"d1","revision":9007199254740993,"title":"T\u00e9","caption":"","visibility":"public","scheduled_at":""})");
  ASSERT_TRUE(r) << r.errorText();
  EXPECT_EQ(r->text("id"), "d1");
  EXPECT_EQ(r->text("title"), "T\xc3\xa9");
  EXPECT_EQ(r->text("revision"), "");  // not a text
  EXPECT_EQ(r->text("missing"), "");
  EXPECT_FALSE(r->flag("id"));
  EXPECT_EQ(r->integer("revision"), 9007199254740993);
  // Re-encoded whole numbers stay exact whole numbers (no double rounding).
  EXPECT_EQ(
      dumpCompact(r->object()),
      R"({"caption":"","id":"d1","revision":9007199254740993,"scheduled_at":"","title":"Té","visibility":"public"})");

  auto p = validateToolArgs("kelo_preferences",
                            R"({"save":true,"web_search":false,"speak_replies":true,"language":"de","voice":""})");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->flag("save"));
  EXPECT_FALSE(p->flag("web_search"));
  EXPECT_FALSE(p->flag("language"));
  EXPECT_FALSE(p->flag("missing"));
}

TEST(ToolCatalogTest, ToolsEnabledFollowsPreference) {
  App app;
  EXPECT_TRUE(toolsEnabled(app));
  app.prefs.workspaceAccess = false;
  EXPECT_FALSE(toolsEnabled(app));
  app.prefs.workspaceAccess = true;
  EXPECT_TRUE(toolsEnabled(app));
}

TEST(ActionEventTest, EncodingLeavesOutEmptyViewAndDraft) {
  ActionEvent e{"call_1", "kelo_open", "open", "done", "2026-01-02T03:04:05.5Z", "", ""};
  EXPECT_EQ(dumpCompact(OrderedJson(e)),
            R"({"id":"call_1","tool":"kelo_open","label":"open","status":"done","time":"2026-01-02T03:04:05.5Z"})");
  e.view = "clips";
  e.draftID = "abc";
  const Json j = e;
  EXPECT_EQ(j["view"], "clips");
  EXPECT_EQ(j["draft_id"], "abc");
  ActionEvent back;
  ASSERT_TRUE(decodeActionEvent(j, back));
  EXPECT_EQ(back.draftID, "abc");
  EXPECT_FALSE(decodeActionEvent(Json::parse(R"({"id":3})"), back));
}
