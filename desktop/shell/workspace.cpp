#include "shell/workspace.h"

#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "shell/app.h"
#include "shell/handlers.h"
#include "shell/reply.h"
#include "support/files.h"
#include "support/random.h"
#include "support/rfc3339.h"

namespace kelo {

namespace {

constexpr const char* kUnreadableStored = "Saved workspace could not be read. Your file has been preserved.";
constexpr const char* kUndecodableStored = "Saved workspace could not be read. The original file is preserved.";
constexpr const char* kInvalidProject = "Invalid project record.";
constexpr const char* kProjectLimit = "Project limit reached.";
constexpr const char* kUnreadableForTools = "Workspace could not be read. The original is preserved.";

// Earlier than any time a file can hold.
constexpr Timestamp kEarliest{std::numeric_limits<int64_t>::min(), 0};

Timestamp timeOr(std::string_view text, Timestamp fallback) {
  const auto t = rfc3339::parse(text);
  return t ? *t : fallback;
}

// A text member: absent or null reads as empty; another type fails.
bool textMember(const OrderedJson& object, const char* key, std::string& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool decodeMarks(const OrderedJson& value, DeletionMarks& out) {
  if (value.is_null()) return true;
  if (!value.is_object()) return false;
  for (const auto& [id, time] : value.items()) {
    if (time.is_null()) {
      out[id] = "";
    } else if (time.is_string()) {
      out[id] = time.get<std::string>();
    } else {
      return false;
    }
  }
  return true;
}

bool decodeList(const OrderedJson& value, std::vector<OrderedJson>& out) {
  if (value.is_null()) return true;
  if (!value.is_array()) return false;
  out.assign(value.begin(), value.end());
  return true;
}

const OrderedJson& member(const OrderedJson& object, const char* key) {
  static const OrderedJson null;
  const auto it = object.find(key);
  return it == object.end() ? null : *it;
}

struct ProjectKey {
  std::string id;
  Timestamp modified;
};

std::optional<ProjectKey> projectKey(const OrderedJson& record) {
  if (!record.is_object()) return std::nullopt;
  std::string id, updated, created;
  if (!textMember(record, "id", id) || !textMember(record, "updated", updated) ||
      !textMember(record, "created", created)) {
    return std::nullopt;
  }
  if (id.empty() || id.size() > kMaxProjectIdBytes) return std::nullopt;
  return ProjectKey{std::move(id), timeOr(updated, timeOr(created, kEarliest))};
}

std::optional<size_t> recordIndex(const OrderedJson& list, std::string_view id) {
  if (!list.is_array()) return std::nullopt;
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& entry = list[i];
    if (!entry.is_object()) continue;
    const auto it = entry.find("id");
    if (it != entry.end() && it->is_string() && it->get_ref<const std::string&>() == id) return i;
  }
  return std::nullopt;
}

OrderedJson listMember(const OrderedJson& doc, const char* key) {
  const auto it = doc.find(key);
  return it != doc.end() && it->is_array() ? *it : OrderedJson::array();
}

// The whole of workspace.json; a missing file reads as two empty lists. The
// caller holds App::mu.
Result<OrderedJson> readDocument(const std::string& path) {
  const auto file = files::read(path);
  if (file.missing()) return OrderedJson{{"chats", OrderedJson::array()}, {"projects", OrderedJson::array()}};
  if (!file.ok()) return Error{file.error};
  auto parsed = parseOrderedJson(file.data);
  if (!parsed || !parsed->is_object()) return Error{kUnreadableForTools};
  return std::move(*parsed);
}

}  // namespace

std::string workspacePath(const App& app) { return files::join(app.dataDir, kWorkspaceFileName); }

const OrderedJson* findRecord(const OrderedJson& list, std::string_view id) {
  const auto at = recordIndex(list, id);
  return at ? &list[*at] : nullptr;
}

Result<WorkspaceLists> readWorkspaceLists(App& app) {
  std::shared_lock lock(app.mu);
  auto doc = readDocument(workspacePath(app));
  if (!doc) return doc.error();
  return WorkspaceLists{listMember(*doc, "projects"), listMember(*doc, "chats")};
}

Result<OrderedJson> saveProject(App& app, const ProjectChange& change) {
  std::unique_lock lock(app.mu);
  const std::string path = workspacePath(app);
  auto doc = readDocument(path);
  if (!doc) return doc.error();
  if (change.name.empty() || change.name.size() > kMaxProjectNameBytes || change.note.size() > kMaxProjectNoteBytes) {
    return Error{"Use a project name up to 100 characters and notes up to 15,000 characters."};
  }
  OrderedJson projects = listMember(*doc, "projects");
  OrderedJson* project = nullptr;
  if (!change.id.empty()) {
    const auto at = recordIndex(projects, change.id);
    if (!at) return Error{kProjectNotFound};
    project = &projects[*at];
  } else {
    if (projects.size() >= kMaxProjects) return Error{kProjectLimit};
    OrderedJson fresh = OrderedJson::object();
    fresh["id"] = random::token().substr(0, 24);
    fresh["created"] = rfc3339::format(Timestamp::now(), rfc3339::Fraction::None);
    projects.insert(projects.begin(), std::move(fresh));
    project = &projects[0];
  }
  (*project)["name"] = change.name;
  (*project)["note"] = change.note;
  (*project)["updated"] = rfc3339::format(Timestamp::now(), rfc3339::Fraction::Trimmed);
  OrderedJson saved = *project;
  (*doc)["projects"] = std::move(projects);
  if (!files::atomicJSON(path, *doc)) return Error{"Could not save project."};
  return saved;
}

Result<MergedProjects> mergeProjects(std::string_view stored, const std::vector<OrderedJson>& incoming,
                                     const DeletionMarks& incomingMarks) {
  std::vector<OrderedJson> storedProjects;
  DeletionMarks marks;
  if (!stored.empty()) {
    const auto file = parseOrderedJson(stored);
    if (!file || !(file->is_object() || file->is_null()) || !decodeList(member(*file, "projects"), storedProjects) ||
        !decodeMarks(member(*file, "deletedProjects"), marks)) {
      return Error{kUndecodableStored};
    }
  }

  for (const auto& [id, time] : incomingMarks) {
    if (id.size() > kMaxProjectIdBytes) continue;
    const auto when = rfc3339::parse(time);
    if (!when) continue;
    const auto current = marks.find(id);
    if (current == marks.end() || *when > timeOr(current->second, kEarliest)) marks[id] = time;
  }

  struct Kept {
    const OrderedJson* record;
    Timestamp modified;
  };
  std::vector<std::string> order;
  std::unordered_map<std::string, Kept> kept;
  auto visit = [&](const OrderedJson& record) -> bool {
    auto key = projectKey(record);
    if (!key) return false;
    auto [it, fresh] = kept.try_emplace(key->id, Kept{&record, key->modified});
    if (fresh) {
      order.push_back(key->id);
    } else if (!(key->modified < it->second.modified)) {
      it->second = Kept{&record, key->modified};
    }
    return true;
  };
  for (const auto& record : storedProjects) {
    if (!visit(record)) return Error{kInvalidProject};
  }
  for (const auto& record : incoming) {
    if (!visit(record)) return Error{kInvalidProject};
  }

  MergedProjects out;
  for (const auto& id : order) {
    const Kept& k = kept.at(id);
    if (const auto mark = marks.find(id); mark != marks.end()) {
      const auto deletedAt = rfc3339::parse(mark->second);
      if (deletedAt && !(*deletedAt < k.modified)) continue;
    }
    out.projects.push_back(*k.record);
  }
  if (out.projects.size() > kMaxProjects) return Error{kProjectLimit};
  out.deleted = std::move(marks);
  return out;
}

void getWorkspace(App& app, http::Request&, http::Reply& reply) {
  files::ReadResult file;
  {
    std::shared_lock lock(app.mu);
    file = files::read(workspacePath(app));
  }
  if (file.missing()) {
    writeJSON(reply, 200, Json::object());
    return;
  }
  if (!file.ok() || !parseJson(file.data)) {
    writeError(reply, 500, kUnreadableStored);
    return;
  }
  reply.headers().set("Content-Type", "application/json");
  reply.setStatus(200);
  reply.write(file.data);
}

std::optional<WorkspaceBody> decodeWorkspaceBody(std::string_view text) {
  const auto body = parseOrderedJson(text);
  if (!body || !body->is_object()) return std::nullopt;
  WorkspaceBody out;
  const bool ok = decodeList(member(*body, "chats"), out.chats) &&
                  decodeList(member(*body, "projects"), out.projects) && textMember(*body, "active", out.active) &&
                  textMember(*body, "projectId", out.projectId) && textMember(*body, "mode", out.mode) &&
                  decodeMarks(member(*body, "deletedProjects"), out.deleted) && out.chats.size() <= kMaxChats &&
                  out.projects.size() <= kMaxProjects && out.active.size() <= kMaxActiveBytes;
  if (!ok) return std::nullopt;
  return out;
}

Result<OrderedJson> workspaceFile(std::string_view stored, WorkspaceBody body) {
  auto merged = mergeProjects(stored, body.projects, body.deleted);
  if (!merged) return merged.error();
  OrderedJson file = OrderedJson::object();
  file["chats"] = OrderedJson(std::move(body.chats));
  file["projects"] = OrderedJson(std::move(merged->projects));
  file["active"] = body.active;
  file["projectId"] = body.projectId;
  file["mode"] = body.mode;
  if (!merged->deleted.empty()) {
    OrderedJson marks = OrderedJson::object();
    for (const auto& [id, time] : merged->deleted) marks[id] = time;
    file["deletedProjects"] = std::move(marks);
  }
  return file;
}

void putWorkspace(App& app, http::Request& request, http::Reply& reply) {
  const auto& raw = request.body();
  if (!raw.ok()) {
    writeError(reply, 413, "Workspace is too large. Export older conversations.");
    return;
  }
  auto body = decodeWorkspaceBody(raw.data);
  if (!body) {
    writeError(reply, 400, "Invalid workspace backup.");
    return;
  }

  std::unique_lock lock(app.mu);
  const std::string path = workspacePath(app);
  const auto stored = files::read(path);
  if (!stored.ok() && !stored.missing()) {
    writeError(reply, 500, kUnreadableStored);
    return;
  }
  auto file = workspaceFile(stored.ok() ? std::string_view(stored.data) : std::string_view(), std::move(*body));
  if (!file) {
    writeError(reply, 409, file.errorText());
    return;
  }
  if (!files::atomicJSON(path, *file)) {
    writeError(reply, 500, "Could not save workspace on this device.");
    return;
  }
  writeJSON(reply, 200, Json{{"saved", true}});
}

}  // namespace kelo
