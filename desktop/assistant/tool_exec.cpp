// Tool calls of the assistant: what each tool of the catalogue does, and the
// action history (actions.json) that records every finished call.
#include "assistant/tool_exec.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "assistant/handlers.h"
#include "assistant/responses.h"
#include "assistant/tool_catalog.h"
#include "clips/studio_bridge.h"
#include "shell/app.h"
#include "shell/local_handler.h"
#include "shell/reply.h"
#include "shell/workspace.h"
#include "support/files.h"
#include "support/rfc3339.h"
#include "support/url.h"
#include "support/utf8.h"
#include "updates/updates.h"

namespace kelo {

namespace {

constexpr const char* kTaskNotFound = "Task not found.";

template <class J>
void writeEvent(J& out, const ActionEvent& e) {
  out = J::object();
  out["id"] = e.id;
  out["tool"] = e.tool;
  out["label"] = e.label;
  out["status"] = e.status;
  out["time"] = e.time;
  if (!e.view.empty()) out["view"] = e.view;
  if (!e.draftID.empty()) out["draft_id"] = e.draftID;
}

// "kelo_update_clip" -> "update clip".
std::string toolLabel(std::string_view name) {
  if (name.starts_with("kelo_")) name.remove_prefix(5);
  std::string label(name);
  std::replace(label.begin(), label.end(), '_', ' ');
  return label;
}

// Lower case for searching: ASCII, Latin-1, Latin Extended-A, Greek and
// Cyrillic capitals; every other character stays as it is.
char32_t lowerChar(char32_t c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
  if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) {
    return c % 2 == 0 ? c + 1 : c;
  }
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return c % 2 == 1 ? c + 1 : c;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}

std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto d = utf8::decodeOne(s, i);
    if (d.cp == U'\uFFFD' || d.cp < 0x80) {
      // Malformed bytes and ASCII are copied byte for byte.
      for (size_t k = 0; k < d.size; ++k) {
        const char c = s[i + k];
        out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
      }
    } else {
      utf8::append(out, lowerChar(d.cp));
    }
    i += d.size;
  }
  return out;
}

std::string actionsPath(const App& app) { return files::join(app.dataDir, kActionsFileName); }

// ---------------------------------------------------------------- workspace

std::string textOf(const OrderedJson& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

OrderedJson memberOr(const OrderedJson& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? OrderedJson(nullptr) : *it;
}

// Reads projects and conversations from workspace.json, or saves one project.
Result<Json> workspaceAction(App& app, const ToolArgs& args, bool save) {
  if (save) {
    const ProjectChange change{args.text("id"), utf8::trimSpace(args.text("name")), args.text("note")};
    auto saved = saveProject(app, change);
    if (!saved) return saved.error();
    return Json::parse(saved->dump());
  }

  auto lists = readWorkspaceLists(app);
  if (!lists) return lists.error();
  const std::string section = args.text("section");
  const std::string id = args.text("id");
  if (section == "project") {
    const OrderedJson* project = findRecord(lists->projects, id);
    if (!project) return Error{kProjectNotFound};
    return Json::parse(project->dump());
  }
  if (section == "conversation") {
    const OrderedJson* chat = findRecord(lists->chats, id);
    if (!chat) return Error{"Conversation not found."};
    return Json::parse(chat->dump());
  }
  const std::string query = lower(args.text("query"));
  Json foundProjects = Json::array();
  for (const auto& p : lists->projects) {
    if (!p.is_object()) continue;
    if (lower(textOf(p, "name") + textOf(p, "note")).find(query) != std::string::npos) {
      foundProjects.push_back(Json::parse(p.dump()));
    }
  }
  Json foundChats = Json::array();
  for (const auto& c : lists->chats) {
    if (!c.is_object()) continue;
    if (lower(c.dump()).find(query) == std::string::npos) continue;
    Json entry = Json::object();
    for (const char* key : {"id", "title", "created"}) entry[key] = Json::parse(memberOr(c, key).dump());
    foundChats.push_back(std::move(entry));
  }
  return Json{{"projects", std::move(foundProjects)}, {"conversations", std::move(foundChats)}};
}

// ---------------------------------------------------------------- tasks

// The assistant reads and changes tasks only through the task routes, exactly
// as the page does.
Result<Json> taskList(const Context& ctx, App& app) {
  return localHandler(ctx, app, "GET", "/api/tasks", Json::object());
}

std::optional<Json> snapshotTask(const Context& ctx, App& app, const std::string& id) {
  auto list = taskList(ctx, app);
  if (!list || !list->contains("tasks")) return std::nullopt;
  for (const auto& t : (*list)["tasks"]) {
    if (t.value("id", "") == id) return t;
  }
  return std::nullopt;
}

std::string taskPath(const std::string& id) { return "/api/tasks/" + percentEncode(id); }

Result<Json> saveTask(const Context& ctx, App& app, const ToolArgs& args, ActionEvent& event) {
  const std::string id = args.text("id");
  Json body = args.object();
  std::string method = "POST", path = "/api/tasks";
  if (!id.empty()) {
    method = "PUT";
    path = taskPath(id);
    auto stored = snapshotTask(ctx, app, id);
    if (!stored) return Error{kTaskNotFound};
    for (auto& [key, value] : body.items()) (*stored)[key] = value;
    body = std::move(*stored);
  }
  body.erase("id");
  if (args.text("nextRun").empty()) body.erase("nextRun");
  if (id.empty()) {
    std::shared_lock lock(app.mu);
    body["model"] = app.model;
    body["mode"] = "creator";
  }
  event.view = "agents";
  return localHandler(ctx, app, method, path, body);
}

Result<Json> taskAction(const Context& ctx, App& app, const ToolArgs& args) {
  const std::string id = args.text("id");
  const std::string action = args.text("action");
  const std::string path = taskPath(id);
  if (action == "run") return localHandler(ctx, app, "POST", path + "/run", Json::object());
  if (action == "stop") return localHandler(ctx, app, "POST", path + "/cancel", Json::object());
  auto task = snapshotTask(ctx, app, id);
  if (!task) return Error{kTaskNotFound};
  const bool resume = action == "resume";
  (*task)["enabled"] = resume;
  if (resume) {
    const Timestamp now = Timestamp::now();
    const auto next = rfc3339::parse(task->value("nextRun", ""));
    // Written as the task routes write times: this machine's UTC offset.
    const Timestamp soon = now.plusSeconds(60);
    if (!next || !(*next > now))
      (*task)["nextRun"] = rfc3339::format(soon, rfc3339::Fraction::Trimmed, rfc3339::localOffset(soon));
  }
  return localHandler(ctx, app, "PUT", path, *task);
}

// ---------------------------------------------------------------- preferences

Result<Json> preferencesTool(const Context& ctx, App& app, const ToolArgs& args) {
  Preferences prefs;
  {
    std::shared_lock lock(app.mu);
    prefs = app.prefs;
  }
  if (!args.flag("save")) return Json::parse(prefs.toJson().dump());
  prefs.webSearch = args.flag("web_search");
  prefs.speakReplies = args.flag("speak_replies");
  if (const auto language = args.text("language"); !language.empty()) prefs.language = language;
  if (const auto voice = args.text("voice"); !voice.empty()) prefs.voice = voice;
  return localHandler(ctx, app, "PUT", "/api/preferences", Json::parse(prefs.toJson().dump()));
}

// ---------------------------------------------------------------- studio

struct StudioTool {
  const char* tool;
  const char* action;
};

constexpr StudioTool kStudioTools[] = {
    {"kelo_source_picks", "source_picks"},
    {"kelo_discover_sources", "discover_sources"},
    {"kelo_clips", "library"},
    {"kelo_read_clip", "read_clip"},
    {"kelo_update_clip", "update_clip"},
    {"kelo_prepare_post", "prepare_post"},
    {"kelo_update_draft", "update_draft"},
    {"kelo_post_drafts", "drafts"},
    {"kelo_publishing_activity", "queue"},
    {"kelo_cancel_scheduled", "cancel_scheduled"},
    {"kelo_performance", "performance"},
    {"kelo_prepare_youtube_edit", "prepare_post"},
};

const char* studioActionOf(std::string_view tool) {
  for (const auto& s : kStudioTools) {
    if (tool == s.tool) return s.action;
  }
  return nullptr;
}

const Json& capabilities() {
  static const Json list = {"workspace projects and conversations",
                            "local clip text and transcripts",
                            "post drafts with human review",
                            "publishing activity and cancellation",
                            "YouTube/Instagram measurements when authorized",
                            "AI tasks and voice/search settings"};
  return list;
}

Result<Json> statusTool(const Context& ctx, const StudioAction& studioAction) {
  // A studio that cannot be reached is reported, never a failure of the tool.
  auto studio = studioAction(ctx, "status", Json::object());
  Json out = Json::object();
  out["version"] = kVersion;
  out["workspace_access"] = true;
  out["studio"] = studio ? *studio : Json(nullptr);
  out["studio_note"] = studio ? std::string() : studio.errorText();
  out["updates"] = Json::parse(updateReport().dump());
  out["capabilities"] = capabilities();
  return out;
}

Result<Json> studioTool(const Context& ctx, const StudioAction& studioAction, const std::string& name,
                        const char* action, const ToolArgs& args, ActionEvent& event) {
  Json body = args.object();
  if (name == "kelo_prepare_youtube_edit") {
    body["target"] = "youtube_edit";
    body["platform"] = "youtube";
  }
  auto reply = studioAction(ctx, action, body);
  const std::string_view a = action;
  if (reply && (a == "prepare_post" || a == "update_draft") && reply->is_object()) {
    const auto it = reply->find("id");
    event.draftID = it != reply->end() && it->is_string() ? it->get<std::string>() : std::string();
    event.view = "clips";
    event.label = "Post draft ready for review";
  }
  return reply;
}

}  // namespace

void to_json(Json& out, const ActionEvent& event) { writeEvent(out, event); }
void to_json(OrderedJson& out, const ActionEvent& event) { writeEvent(out, event); }

bool decodeActionEvent(const Json& value, ActionEvent& out) {
  if (!value.is_object()) return false;
  ActionEvent e;
  const bool ok = JsonReader(value)
                      .read("id", e.id)
                      .read("tool", e.tool)
                      .read("label", e.label)
                      .read("status", e.status)
                      .read("time", e.time)
                      .read("view", e.view)
                      .read("draft_id", e.draftID)
                      .ok();
  if (ok) out = std::move(e);
  return ok;
}

Result<Json> executeTool(const Context& ctx, App& app, const std::string& name, const std::string& argumentsText,
                         ActionEvent& event, const ChatInput& input) {
  return executeTool(ctx, app, name, argumentsText, event, input,
                     [&app](const Context& c, std::string_view action, const Json& arguments) {
                       return clipsAction(c, app, action, arguments);
                     });
}

Result<Json> executeTool(const Context& ctx, App& app, const std::string& name, const std::string& argumentsText,
                         ActionEvent& event, const ChatInput& input, const StudioAction& studio) {
  if (!toolsEnabled(app)) return Error{"Workspace access is disabled in Settings."};
  auto args = validateToolArgs(name, argumentsText);
  if (!args) return args.error();
  if (ctx.done()) return Error{ctx.err()};
  event.label = toolLabel(name);

  if (name == "kelo_open") {
    if (input.background) return Error{"Background tasks cannot navigate the desktop."};
    event.view = args->text("view");
    event.draftID = args->text("draft_id");
    return Json{{"opened", event.view}, {"draft_id", event.draftID}};
  }
  if (name == "kelo_tasks") return taskList(ctx, app);
  if (name == "kelo_status") return statusTool(ctx, studio);
  if (name == "kelo_save_task") {
    if (input.background) return Error{"A scheduled task cannot create or edit other tasks."};
    return saveTask(ctx, app, *args, event);
  }
  if (name == "kelo_task_action") {
    if (input.background) return Error{"A scheduled task cannot operate other tasks."};
    return taskAction(ctx, app, *args);
  }
  if (name == "kelo_workspace") return workspaceAction(app, *args, false);
  if (name == "kelo_save_project") {
    event.view = "projects";
    return workspaceAction(app, *args, true);
  }
  if (name == "kelo_preferences") return preferencesTool(ctx, app, *args);
  if (const char* action = studioActionOf(name)) return studioTool(ctx, studio, name, action, *args, event);
  return Error{"Action is unavailable."};
}

void recordAction(App& app, const ActionEvent& event) {
  std::lock_guard<std::mutex> lock(app.actionMu);
  const std::string path = actionsPath(app);
  const auto file = files::read(path);
  std::vector<ActionEvent> events;
  if (file.ok()) {
    const auto value = parseJson(file.data);
    if (!value || !value->is_array()) return;
    for (const auto& item : *value) {
      ActionEvent e;
      if (!decodeActionEvent(item, e)) return;
      events.push_back(std::move(e));
    }
  } else if (!file.missing()) {
    return;
  }
  events.insert(events.begin(), event);
  if (events.size() > kMaxActions) events.resize(kMaxActions);
  OrderedJson list = OrderedJson::array();
  for (const auto& e : events) list.push_back(e);
  (void)files::atomicJSON(path, list);
}

void actionHistory(App& app, http::Request&, http::Reply& reply) {
  OrderedJson list = OrderedJson::array();
  {
    std::lock_guard<std::mutex> lock(app.actionMu);
    const auto file = files::read(actionsPath(app));
    const auto value = file.ok() ? parseJson(file.data) : std::nullopt;
    if (value && value->is_array()) {
      for (const auto& item : *value) {
        ActionEvent e;
        if (!decodeActionEvent(item, e)) {
          list = OrderedJson::array();
          break;
        }
        list.push_back(e);
      }
    }
  }
  writeJSON(reply, 200, list);
}

}  // namespace kelo
