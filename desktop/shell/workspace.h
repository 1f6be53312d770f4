#pragma once
// The workspace store: workspace.json holds the interface's conversations and
// the projects, merged by id on every save so that neither the interface nor
// the assistant silently undoes the other's changes.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace kelo {

struct App;

inline constexpr const char* kWorkspaceFileName = "workspace.json";
inline constexpr size_t kMaxChats = 80;
inline constexpr size_t kMaxProjects = 100;
inline constexpr size_t kMaxProjectIdBytes = 100;
inline constexpr size_t kMaxActiveBytes = 100;
inline constexpr size_t kMaxProjectNameBytes = 100;
inline constexpr size_t kMaxProjectNoteBytes = 15000;
inline constexpr const char* kProjectNotFound = "Project not found.";

// The path of workspace.json in the data directory. Every read-modify-write of
// it happens under the write side of App::mu.
std::string workspacePath(const App& app);

// The projects and conversations of workspace.json, each list exactly as
// stored (a missing file or member, or one that is not a list, reads as
// empty). Read under the read side of App::mu.
struct WorkspaceLists {
  OrderedJson projects = OrderedJson::array();
  OrderedJson chats = OrderedJson::array();
};
Result<WorkspaceLists> readWorkspaceLists(App& app);

// A project to save: a new one (first in the list, with a fresh id and its
// creation time) when id is empty, else the stored project with that id.
struct ProjectChange {
  std::string id;
  std::string name;
  std::string note;
};
// Checks the name (not empty) and note against their limits, sets them and
// the modification time, and writes the whole file, all under the write side
// of App::mu; returns the saved record.
Result<OrderedJson> saveProject(App& app, const ProjectChange& change);

// The record in a list whose "id" is the given text; null when none.
const OrderedJson* findRecord(const OrderedJson& list, std::string_view id);

// Deletion marks: project id to the RFC 3339 time of deletion.
using DeletionMarks = std::map<std::string, std::string, std::less<>>;

struct MergedProjects {
  std::vector<OrderedJson> projects;  // each record exactly as received or stored
  DeletionMarks deleted;
};

// Merges the projects of the stored file (its bytes; empty for none) with the
// incoming ones: by id, the later modification wins (the later-met record on
// equal times), a deletion mark at or after a project's modification time
// removes it, and the limit applies to the result. Errors are user sentences.
Result<MergedProjects> mergeProjects(std::string_view stored, const std::vector<OrderedJson>& incoming,
                                     const DeletionMarks& incomingMarks);

// The body of PUT /api/workspace.
struct WorkspaceBody {
  std::vector<OrderedJson> chats;
  std::vector<OrderedJson> projects;
  std::string active, projectId, mode;
  DeletionMarks deleted;
};

// Decodes and checks a body (members of the wrong type, too many chats or
// projects, an overlong "active"): nothing when it is not a valid save.
std::optional<WorkspaceBody> decodeWorkspaceBody(std::string_view text);

// The workspace.json document that saving the body over the stored file (its
// bytes; empty for none) writes: the body's conversations and choices, the
// merged projects and deletion marks. Errors are mergeProjects' sentences.
Result<OrderedJson> workspaceFile(std::string_view stored, WorkspaceBody body);

}  // namespace kelo
