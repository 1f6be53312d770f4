// Tool execution against a real app record: the project tools on
// workspace.json, the task and preference tools through the in-process route
// calls, the background refusals and the action history.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <tuple>

#include "assistant/responses.h"
#include "assistant/tool_exec.h"
#include "routes.h"
#include "shell/app.h"
#include "shell/local_handler.h"
#include "shell/service.h"
#include "tasks/task_runner.h"
#include "tests/temp_files.h"

using namespace kelo;
namespace fs = std::filesystem;
using namespace kelo::test;

namespace {

struct Tools {
  TempDir dir{"kelo-tools"};
  App app;
  Context ctx;
  ChatInput page;
  ChatInput background;
  // The clips worker as the tools see it: each studio action is noted as
  // "action body" and answered by `studioReply`.
  std::vector<std::string> studioCalls;
  Result<Json> studioReply = Error{"Clips could not start. Open the studio to see setup details."};
  StudioAction studio = [this](const Context&, std::string_view action, const Json& args) {
    studioCalls.push_back(std::string(action) + " " + args.dump());
    return studioReply;
  };

  Tools() {
    app.dataDir = dir.path.string();
    app.csrf = std::string(64, 'a');
    app.routes = buildRoutes(app);
    app.prefs.model = app.model;
    app.prefs.language = "en-US";
    app.tasks = std::make_shared<TaskStore>();
    app.tasks->open((dir.path / "tasks.json").string());
    background.background = true;
  }
  ~Tools() { stopTaskScheduler(app); }

  // Runs a tool; the result's JSON text, or "error:" and the failure.
  std::string run(const std::string& name, const Json& args, ActionEvent* event = nullptr, bool bg = false) {
    ActionEvent scratch;
    ActionEvent& e = event ? *event : scratch;
    auto r = executeTool(ctx, app, name, args.dump(), e, bg ? background : page, studio);
    return r ? r->dump() : "error:" + r.errorText();
  }
  Json value(const std::string& name, const Json& args) {
    const std::string out = run(name, args);
    EXPECT_FALSE(out.starts_with("error:")) << name << ": " << out;
    return out.starts_with("error:") ? Json() : Json::parse(out);
  }
  Json saveProject(const std::string& id, const std::string& name, const std::string& note = "") {
    return value("kelo_save_project", {{"id", id}, {"name", name}, {"note", note}});
  }
  Json workspace() { return Json::parse(readAll(dir.path / "workspace.json")); }
};

Json saveTaskArgs(const std::string& id, const std::string& name) {
  return {{"id", id},
          {"name", name},
          {"prompt", "Plan my week."},
          {"schedule", "interval"},
          {"intervalMinutes", 60},
          {"nextRun", ""},
          {"enabled", true},
          {"maxRuns", 5}};
}

}  // namespace

TEST(ToolExecTest, ProjectSavesKeepTheRestOfTheFile) {
  Tools t;
  writeAll(t.dir.path / "workspace.json",
           R"({"chats":[{"id":"c1","title":"Trip","created":"2024-01-01T00:00:00Z",
                "messages":[{"role":"user","content":"Packing list for LISBON"}]}],
               "projects":[{"id":"p0","name":"Old","note":"","extra":[1,2]}],"mode":"code","zeta":true})");
  ActionEvent event;
  const std::string out = t.run("kelo_save_project", {{"id", ""}, {"name", "  Launch  "}, {"note", "n"}}, &event);
  ASSERT_FALSE(out.starts_with("error:")) << out;
  const Json saved = Json::parse(out);
  EXPECT_TRUE(std::regex_match(saved["id"].get<std::string>(), std::regex("[0-9a-f]{24}")));
  EXPECT_EQ(saved["name"], "Launch");
  EXPECT_TRUE(std::regex_match(saved["created"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  EXPECT_TRUE(saved.contains("updated"));
  EXPECT_EQ(event.view, "projects");
  EXPECT_EQ(event.label, "save project");

  const Json file = t.workspace();
  EXPECT_EQ(file["projects"][0]["id"], saved["id"]);
  EXPECT_EQ(file["projects"][1]["extra"], Json({1, 2}));
  EXPECT_EQ(file["zeta"], true);
  EXPECT_EQ(file["chats"][0]["title"], "Trip");

  // Editing keeps the project's other members.
  t.saveProject("p0", "Renamed", "note");
  EXPECT_EQ(t.workspace()["projects"][1]["extra"], Json({1, 2}));
  EXPECT_EQ(t.workspace()["projects"][1]["name"], "Renamed");

  // Reading: overview without regard to capitals, a conversation by its words.
  const Json overview = t.value("kelo_workspace", {{"section", "overview"}, {"id", ""}, {"query", "LAUNCH"}});
  ASSERT_EQ(overview["projects"].size(), 1u);
  EXPECT_EQ(overview["projects"][0]["name"], "Launch");
  t.saveProject("", "Café Ωmega", "Жар");
  EXPECT_EQ(t.value("kelo_workspace",
                    {{"section", "overview"}, {"id", ""}, {"query", "CAFÉ ωMEGAжАР"}})["projects"][0]["name"],
            "Café Ωmega");
  const Json chats = t.value("kelo_workspace", {{"section", "overview"}, {"id", ""}, {"query", "lisbon"}});
  EXPECT_EQ(chats["conversations"], Json::parse(R"([{"id":"c1","title":"Trip","created":"2024-01-01T00:00:00Z"}])"));
  EXPECT_TRUE(chats["projects"].empty());
  EXPECT_EQ(t.value("kelo_workspace", {{"section", "overview"}, {"id", ""}, {"query", ""}})["projects"].size(), 3u);
  EXPECT_EQ(t.value("kelo_workspace", {{"section", "conversation"}, {"id", "c1"}, {"query", ""}})["messages"].size(),
            1u);
  EXPECT_EQ(t.value("kelo_workspace", {{"section", "project"}, {"id", "p0"}, {"query", ""}})["note"], "note");
}

TEST(ToolExecTest, ProjectRules) {
  Tools t;
  std::string twoByte;
  for (int i = 0; i < 60; ++i) twoByte += "\xc3\xa9";
  const std::string tooLong = "error:Use a project name up to 100 characters and notes up to 15,000 characters.";
  const std::vector<std::pair<Json, std::string>> cases = {
      {{{"id", ""}, {"name", std::string(101, 'n')}, {"note", ""}}, tooLong},
      {{{"id", ""}, {"name", twoByte}, {"note", ""}}, tooLong},
      {{{"id", ""}, {"name", "   "}, {"note", ""}}, tooLong},
      {{{"id", ""}, {"name", "ok"}, {"note", std::string(15001, 'x')}}, tooLong},
      {{{"id", "missing"}, {"name", "ok"}, {"note", ""}}, "error:Project not found."},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(t.run("kelo_save_project", args), want) << args.dump().size();
  EXPECT_EQ(t.run("kelo_workspace", {{"section", "project"}, {"id", "x"}, {"query", ""}}), "error:Project not found.");
  EXPECT_EQ(t.run("kelo_workspace", {{"section", "conversation"}, {"id", "x"}, {"query", ""}}),
            "error:Conversation not found.");

  t.saveProject("", std::string(100, 'n'), std::string(15000, 'x'));
  for (int i = 1; i < 100; ++i) t.saveProject("", "p" + std::to_string(i));
  EXPECT_EQ(t.run("kelo_save_project", {{"id", ""}, {"name", "one more"}, {"note", ""}}),
            "error:Project limit reached.");
  const std::string someId = t.workspace()["projects"][50]["id"];
  EXPECT_EQ(t.saveProject(someId, "edited at the limit")["name"], "edited at the limit");

  const std::string broken = R"({"projects": [ oops)";
  writeAll(t.dir.path / "workspace.json", broken);
  EXPECT_EQ(t.run("kelo_save_project", {{"id", ""}, {"name", "x"}, {"note", ""}}),
            "error:Workspace could not be read. The original is preserved.");
  EXPECT_EQ(readAll(t.dir.path / "workspace.json"), broken);
}

TEST(ToolExecTest, BackgroundRefusalsAndUnavailableTools) {
  Tools t;
  const Json open = {{"view", "clips"}, {"draft_id", "d1"}};
  ActionEvent event;
  EXPECT_EQ(t.run("kelo_open", open, &event, true), "error:Background tasks cannot navigate the desktop.");
  EXPECT_EQ(event.view, "");
  EXPECT_EQ(t.run("kelo_save_task", saveTaskArgs("", "x"), &event, true),
            "error:A scheduled task cannot create or edit other tasks.");
  EXPECT_EQ(t.run("kelo_task_action", {{"id", "x"}, {"action", "run"}}, nullptr, true),
            "error:A scheduled task cannot operate other tasks.");
  // A background task may still save projects.
  EXPECT_FALSE(
      t.run("kelo_save_project", {{"id", ""}, {"name", "bg"}, {"note", ""}}, nullptr, true).starts_with("error:"));

  EXPECT_EQ(t.run("kelo_open", open, &event), R"({"draft_id":"d1","opened":"clips"})");
  EXPECT_EQ((std::pair{event.view, event.draftID}), (std::pair<std::string, std::string>{"clips", "d1"}));

  // A background task may use the studio.
  t.studioReply = Json{{"saved", true}};
  EXPECT_EQ(t.run("kelo_update_clip",
                  {{"job_id", "j"}, {"filename", "clip_01.mp4"}, {"title", "t"}, {"caption", ""}, {"hook", ""}},
                  nullptr, true),
            R"({"saved":true})");

  t.app.prefs.workspaceAccess = false;
  EXPECT_EQ(t.run("kelo_tasks", Json::object()), "error:Workspace access is disabled in Settings.");
}

TEST(ToolExecTest, StudioToolsActThroughTheBridge) {
  const Json clip = {{"job_id", "j1"}, {"filename", "clip_01.mp4"}};
  const Json post = {{"job_id", "j1"}, {"filename", "clip_01.mp4"}, {"platform", "tiktok"}, {"title", "T"},
                     {"caption", "C"}, {"visibility", ""},          {"scheduled_at", ""}};
  const Json edit = {{"video_id", "v1"}, {"title", "T"}, {"caption", "C"}};
  const Json draft = {{"id", "d1"},     {"revision", 2},    {"title", "T"},
                      {"caption", "C"}, {"visibility", ""}, {"scheduled_at", ""}};
  const Json performance = {{"platform", "youtube"}, {"limit", 5}, {"days", 28}, {"watch_time", false}};
  Json editSent = edit;
  editSent["target"] = "youtube_edit";
  editSent["platform"] = "youtube";
  struct Case {
    const char* tool;
    Json args;
    std::string sent;
  } cases[] = {
      {"kelo_source_picks", Json::object(), "source_picks {}"},
      {"kelo_discover_sources", Json::object(), "discover_sources {}"},
      {"kelo_clips", {{"query", "cat"}, {"limit", 3}}, R"(library {"limit":3,"query":"cat"})"},
      {"kelo_read_clip", clip, "read_clip " + clip.dump()},
      {"kelo_update_clip",
       {{"job_id", "j1"}, {"filename", "clip_01.mp4"}, {"title", "T"}, {"caption", ""}, {"hook", "H"}},
       R"(update_clip {"caption":"","filename":"clip_01.mp4","hook":"H","job_id":"j1","title":"T"})"},
      {"kelo_prepare_post", post, "prepare_post " + post.dump()},
      {"kelo_update_draft", draft,
       R"(update_draft {"caption":"C","id":"d1","revision":2,"scheduled_at":"","title":"T","visibility":""})"},
      {"kelo_post_drafts", Json::object(), "drafts {}"},
      {"kelo_publishing_activity", Json::object(), "queue {}"},
      {"kelo_cancel_scheduled", {{"id", "p1"}}, R"(cancel_scheduled {"id":"p1"})"},
      {"kelo_performance", performance, R"(performance {"days":28,"limit":5,"platform":"youtube","watch_time":false})"},
      {"kelo_prepare_youtube_edit", edit, "prepare_post " + editSent.dump()},
  };
  Tools t;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    t.studioCalls.clear();
    // The worker's refusal is the tool's failure, and the event keeps its
    // plain label.
    t.studioReply = Error{"The draft changed or was already submitted. Read it again before editing."};
    ActionEvent event;
    EXPECT_EQ(t.run(c.tool, c.args, &event), "error:" + t.studioReply.errorText());
    EXPECT_EQ(t.studioCalls, std::vector<std::string>{c.sent});
    std::string label = std::string(c.tool).substr(5);
    std::replace(label.begin(), label.end(), '_', ' ');
    EXPECT_EQ((std::tuple{event.label, event.view, event.draftID}), (std::tuple{label, "", ""}));
  }

  // A new or revised draft is shown for review.
  struct Draft {
    const char* tool;
    Json args;
    Json reply;
    std::string label, view, draftID;
  } drafts[] = {
      {"kelo_prepare_post", post, {{"id", "d9"}, {"revision", 1}}, "Post draft ready for review", "clips", "d9"},
      {"kelo_prepare_youtube_edit", edit, {{"id", "d10"}}, "Post draft ready for review", "clips", "d10"},
      {"kelo_update_draft", draft, {{"id", 7}}, "Post draft ready for review", "clips", ""},
      {"kelo_update_draft", draft, Json::array({"d1"}), "update draft", "", ""},
      {"kelo_clips", {{"query", ""}, {"limit", 1}}, {{"id", "x"}}, "clips", "", ""},
  };
  for (const auto& d : drafts) {
    SCOPED_TRACE(d.tool);
    t.studioReply = d.reply;
    ActionEvent event;
    EXPECT_EQ(t.run(d.tool, d.args, &event), d.reply.dump());
    EXPECT_EQ((std::tuple{event.label, event.view, event.draftID}), (std::tuple{d.label, d.view, d.draftID}));
  }

  // kelo_status reports the studio, or why it is missing, and never fails
  // for it.
  t.studioCalls.clear();
  t.studioReply = Json{{"version", "0.6.13"}, {"jobs", Json::array()}};
  Json status = t.value("kelo_status", Json::object());
  EXPECT_EQ(t.studioCalls, std::vector<std::string>{"status {}"});
  EXPECT_EQ(status["studio"], *t.studioReply);
  EXPECT_EQ(status["studio_note"], "");
  t.studioReply = Error{"Clips could not start. Open the studio to see setup details."};
  status = t.value("kelo_status", Json::object());
  EXPECT_EQ(status["version"], kVersion);
  EXPECT_EQ(status["workspace_access"], true);
  EXPECT_TRUE(status["studio"].is_null());
  EXPECT_EQ(status["studio_note"], "Clips could not start. Open the studio to see setup details.");
  EXPECT_EQ(status["capabilities"].size(), 6u);
  EXPECT_TRUE(status["updates"].is_object());
}

TEST(ToolExecTest, TaskToolsGoThroughTheTaskRoutes) {
  Tools t;
  t.app.model = "gpt-5";
  ActionEvent event;
  const std::string out = t.run("kelo_save_task", saveTaskArgs("", "Weekly"), &event);
  ASSERT_FALSE(out.starts_with("error:")) << out;
  const Json created = Json::parse(out);
  EXPECT_EQ(created["mode"], "creator");
  EXPECT_EQ(created["model"], "gpt-5");
  EXPECT_EQ(created["enabled"], true);
  EXPECT_NE(created["nextRun"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(event.view, "agents");
  const std::string id = created["id"];

  // Editing keeps what the arguments do not name.
  ASSERT_EQ(t.value("kelo_save_task", saveTaskArgs(id, "Renamed"))["mode"], "creator");

  ActionEvent missing;
  EXPECT_EQ(t.run("kelo_save_task", saveTaskArgs("nope", "x"), &missing), "error:Task not found.");
  EXPECT_EQ(missing.view, "");
  ActionEvent refused;
  Json bad = saveTaskArgs(id, "x");
  bad["intervalMinutes"] = 5;
  EXPECT_EQ(t.run("kelo_save_task", bad, &refused), "error:Recurring tasks can run every hour to every week.");
  EXPECT_EQ(refused.view, "agents");

  // Pause keeps the next run; resume of a past one moves it a minute ahead.
  const std::string past = "2020-01-01T00:00:00Z";
  {
    std::lock_guard<std::mutex> lock(t.app.tasks->mu);
    t.app.tasks->findTaskLocked(id)->nextRun = *rfc3339::parse(past);
  }
  const Json paused = t.value("kelo_task_action", {{"id", id}, {"action", "pause"}});
  EXPECT_EQ((std::pair{paused["enabled"].get<bool>(), paused["nextRun"].get<std::string>()}),
            (std::pair<bool, std::string>{false, formatTaskTime(*rfc3339::parse(past))}));
  const Timestamp before = Timestamp::now();
  const Json resumed = t.value("kelo_task_action", {{"id", id}, {"action", "resume"}});
  EXPECT_TRUE(resumed["enabled"].get<bool>());
  const Timestamp next = *rfc3339::parse(resumed["nextRun"].get<std::string>());
  EXPECT_GE(next.seconds, before.seconds + 59);
  EXPECT_LE(next.seconds, before.seconds + 61);

  EXPECT_EQ(t.run("kelo_task_action", {{"id", "nope"}, {"action", "resume"}}), "error:Task not found.");
  EXPECT_EQ(t.run("kelo_task_action", {{"id", id}, {"action", "stop"}}), "error:This task is not running.");
  EXPECT_EQ(t.run("kelo_task_action", {{"id", id}, {"action", "run"}}),
            "error:Connect OpenAI in Settings before running tasks.");
  EXPECT_EQ(t.value("kelo_tasks", Json::object())["tasks"].size(), 1u);
}

TEST(ToolExecTest, PreferencesThroughTheSettingsRoute) {
  Tools t;
  const Json read = {
      {"save", false}, {"web_search", false}, {"speak_replies", true}, {"language", "fr-FR"}, {"voice", ""}};
  const Json before = t.value("kelo_preferences", read);
  EXPECT_EQ(before["language"], "en-US");
  EXPECT_FALSE(before.contains("webSearch"));
  EXPECT_FALSE(fs::exists(t.dir.path / "preferences.json"));

  Json save = read;
  save["save"] = true;
  save["language"] = "";
  const Json saved = t.value("kelo_preferences", save);
  EXPECT_EQ(saved["webSearch"], false);
  EXPECT_EQ(saved["speakReplies"], true);
  EXPECT_EQ(saved["language"], "en-US");
  EXPECT_EQ(Json::parse(readAll(t.dir.path / "preferences.json")), saved);
  EXPECT_EQ(t.app.prefs.webSearch, std::optional<bool>(false));
}

TEST(LocalHandlerTest, RepliesAndFailures) {
  Tools t;
  auto status = localHandler(t.ctx, t.app, "GET", "/api/status", Json::object());
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["version"], kVersion);
  auto page = localHandler(t.ctx, t.app, "GET", "/", Json::object());
  EXPECT_EQ(page ? "" : page.errorText(), "KELO action returned unreadable data.");
  auto missing = localHandler(t.ctx, t.app, "DELETE", "/api/tasks/x", Json::object());
  EXPECT_EQ(missing ? "" : missing.errorText(), "Task not found.");
}

TEST(ActionHistoryTest, NewestFirstAtMost300AndCorruptFilesStayPut) {
  Tools t;
  for (int i = 0; i < 301; ++i) {
    ActionEvent e{"call" + std::to_string(i), "kelo_tasks", "tasks", "done", "2024-01-01T00:00:00.5Z", "", ""};
    recordAction(t.app, e);
  }
  const Json list = Json::parse(readAll(t.dir.path / "actions.json"));
  ASSERT_EQ(list.size(), 300u);
  EXPECT_EQ(list[0]["id"], "call300");
  EXPECT_EQ(list[299]["id"], "call1");
  EXPECT_FALSE(list[0].contains("view"));

  const std::string broken = R"([{"id": 5}])";
  writeAll(t.dir.path / "actions.json", broken);
  recordAction(t.app, ActionEvent{"x", "kelo_tasks", "tasks", "failed", "t", "agents", ""});
  EXPECT_EQ(readAll(t.dir.path / "actions.json"), broken);
  http::MemoryReply reply;
  http::Headers h;
  h.set("Host", "127.0.0.1:48791");
  http::Request request("GET", "/api/assistant/actions", h, Context(), std::make_unique<http::StringBody>(""));
  serveRequest(t.app, request, reply);
  EXPECT_EQ((std::pair{reply.status(), reply.body()}), (std::pair<int, std::string>{200, "[]\n"}));
}
