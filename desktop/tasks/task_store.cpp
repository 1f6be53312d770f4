#include "tasks/task_store.h"

#include <algorithm>

#include "shell/preferences.h"
#include "support/files.h"
#include "support/random.h"
#include "support/utf8.h"

namespace kelo {

namespace {

constexpr size_t kMaxNameBytes = 100;
constexpr size_t kMaxPromptBytes = 15000;
constexpr size_t kMaxContextBytes = 48000;
constexpr int64_t kMinIntervalMinutes = 60;
constexpr int64_t kMaxIntervalMinutes = 10080;

constexpr std::string_view kModes[] = {"assistant", "code", "creator", "planner", "research"};

// A time member: absent or null leaves the zero time; anything but RFC 3339
// text fails. So does a time whose stored form (in this machine's offset)
// would fall outside the years 0000-9999: it could be written but never read
// back, and the whole file would then count as unreadable.
bool readTime(const Json& object, const char* key, Timestamp& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  const auto t = rfc3339::parse(it->get_ref<const std::string&>());
  if (!t || !rfc3339::parse(formatTaskTime(*t))) return false;
  out = *t;
  return true;
}

template <class T>
bool decodeList(const Json& file, const char* key, std::vector<T>& out, bool (*decode)(const Json&, T&)) {
  const auto it = file.find(key);
  if (it == file.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const auto& item : *it) {
    T record;
    if (!decode(item, record)) return false;
    out.push_back(std::move(record));
  }
  return true;
}

}  // namespace

std::string formatTaskTime(Timestamp t) {
  if (t.isZero()) return "0001-01-01T00:00:00Z";
  return rfc3339::format(t, rfc3339::Fraction::Trimmed, rfc3339::localOffset(t));
}

std::string newTaskId() { return random::token().substr(0, 24); }

OrderedJson Task::toJson() const {
  OrderedJson j = OrderedJson::object();
  j["id"] = id;
  j["name"] = name;
  j["prompt"] = prompt;
  j["context"] = context;
  j["mode"] = mode;
  j["model"] = model;
  j["schedule"] = schedule;
  j["intervalMinutes"] = intervalMinutes;
  j["nextRun"] = formatTaskTime(nextRun);
  j["enabled"] = enabled;
  j["maxRuns"] = maxRuns;
  j["runCount"] = runCount;
  j["created"] = formatTaskTime(created);
  return j;
}

OrderedJson TaskRun::toJson() const {
  OrderedJson j = OrderedJson::object();
  j["id"] = id;
  j["taskId"] = taskId;
  j["name"] = name;
  j["model"] = model;
  j["status"] = status;
  j["started"] = formatTaskTime(started);
  j["finished"] = formatTaskTime(finished);
  j["result"] = result;
  j["error"] = error;
  return j;
}

bool decodeTask(const Json& value, Task& out) {
  if (!value.is_object() && !value.is_null()) return false;
  return JsonReader(value)
             .read("id", out.id)
             .read("name", out.name)
             .read("prompt", out.prompt)
             .read("context", out.context)
             .read("mode", out.mode)
             .read("model", out.model)
             .read("schedule", out.schedule)
             .read("intervalMinutes", out.intervalMinutes)
             .read("enabled", out.enabled)
             .read("maxRuns", out.maxRuns)
             .read("runCount", out.runCount)
             .ok() &&
         readTime(value, "nextRun", out.nextRun) && readTime(value, "created", out.created);
}

bool decodeTaskRun(const Json& value, TaskRun& out) {
  if (!value.is_object() && !value.is_null()) return false;
  return JsonReader(value)
             .read("id", out.id)
             .read("taskId", out.taskId)
             .read("name", out.name)
             .read("model", out.model)
             .read("status", out.status)
             .read("result", out.result)
             .read("error", out.error)
             .ok() &&
         readTime(value, "started", out.started) && readTime(value, "finished", out.finished);
}

Status validateTask(Task& task, Timestamp now) {
  task.name = utf8::trimSpace(task.name);
  task.prompt = utf8::trimSpace(task.prompt);
  if (task.name.empty() || task.name.size() > kMaxNameBytes || task.prompt.empty() ||
      task.prompt.size() > kMaxPromptBytes || task.context.size() > kMaxContextBytes) {
    return Error{"Provide a name, instructions, and project context within the displayed limits."};
  }
  if (task.mode.empty()) task.mode = "assistant";
  if (std::find(std::begin(kModes), std::end(kModes), task.mode) == std::end(kModes)) {
    return Error{"Choose a valid assistant mode."};
  }
  if (!validTextModel(task.model)) return Error{"Choose a valid text model."};
  if (task.maxRuns < 1 || task.maxRuns > 100) return Error{"Set a run limit between 1 and 100."};
  if (task.schedule == "once") {
    if (task.enabled && !(task.nextRun > now)) return Error{"Choose a future run time."};
  } else if (task.schedule == "manual") {
    task.nextRun = Timestamp::zero();
    task.enabled = false;
  } else if (task.schedule == "interval") {
    if (task.intervalMinutes < kMinIntervalMinutes || task.intervalMinutes > kMaxIntervalMinutes) {
      return Error{"Recurring tasks can run every hour to every week."};
    }
    if (task.enabled && task.nextRun.isZero()) task.nextRun = now.plusSeconds(task.intervalMinutes * 60);
  } else {
    return Error{"Choose manual, once, or recurring."};
  }
  if (task.enabled && task.runCount >= task.maxRuns) {
    return Error{"This task has reached its run limit. Increase the limit before resuming."};
  }
  return Status::success();
}

void TaskStore::open(std::string file, Timestamp now) {
  std::lock_guard<std::mutex> lock(mu);
  path = std::move(file);
  tasks.clear();
  runs.clear();
  loadError.clear();

  const auto read = files::read(path);
  if (read.missing()) return;
  const auto value = read.ok() ? parseJson(read.data) : std::nullopt;
  std::vector<Task> loadedTasks;
  std::vector<TaskRun> loadedRuns;
  if (!value || !value->is_object() || !decodeList(*value, "tasks", loadedTasks, decodeTask) ||
      !decodeList(*value, "runs", loadedRuns, decodeTaskRun)) {
    loadError = kTasksUnreadable;
    return;
  }
  tasks = std::move(loadedTasks);
  runs = std::move(loadedRuns);

  bool recovered = false;
  for (auto& run : runs) {
    if (run.status != "running") continue;
    run.status = "interrupted";
    run.error = kRunInterruptedText;
    run.finished = now;
    for (auto& task : tasks) {
      if (task.id == run.taskId) task.enabled = false;
    }
    recovered = true;
  }
  if (recovered && !saveLocked()) loadError = kTasksRecoveryUnsaved;
}

Status TaskStore::saveLocked() {
  if (!loadError.empty()) return Error{loadError};
  OrderedJson file = OrderedJson::object();
  OrderedJson t = OrderedJson::array();
  for (const auto& task : tasks) t.push_back(task.toJson());
  OrderedJson r = OrderedJson::array();
  for (const auto& run : runs) r.push_back(run.toJson());
  file["tasks"] = std::move(t);
  file["runs"] = std::move(r);
  return files::atomicJSON(path, file);
}

OrderedJson TaskStore::snapshot() {
  OrderedJson out = OrderedJson::object();
  OrderedJson t = OrderedJson::array();
  OrderedJson r = OrderedJson::array();
  std::string error;
  {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& task : tasks) t.push_back(task.toJson());
    for (const auto& run : runs) r.push_back(run.toJson());
    error = loadError;
  }
  out["tasks"] = std::move(t);
  out["runs"] = std::move(r);
  out["error"] = error;
  out["runsWhileOpen"] = true;
  out["maxConcurrent"] = 1;
  return out;
}

Task* TaskStore::findTaskLocked(std::string_view id) {
  for (auto& task : tasks) {
    if (task.id == id) return &task;
  }
  return nullptr;
}

TaskRun* TaskStore::findRunLocked(std::string_view id) {
  for (auto& run : runs) {
    if (run.id == id) return &run;
  }
  return nullptr;
}

}  // namespace kelo
