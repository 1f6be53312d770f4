#pragma once
// The AI task store: saved tasks, their run history and tasks.json. The store
// is opened once at start and owned by the app record; the run machinery and
// the scheduler (task_runner) work on it under its lock.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/context.h"
#include "support/json.h"
#include "support/result.h"
#include "support/rfc3339.h"

namespace kelo {

struct App;
struct ChatInput;

inline constexpr const char* kTasksFileName = "tasks.json";
inline constexpr size_t kMaxTasks = 30;
inline constexpr size_t kMaxRuns = 150;

// Pause reasons.
inline constexpr const char* kTasksUnreadable =
    "Task storage could not be read. The original file has been preserved. Restore a backup before scheduling "
    "more work.";
inline constexpr const char* kTasksRecoveryUnsaved = "Could not save recovered task state. Tasks are paused.";
inline constexpr const char* kTaskResultsUnsaved =
    "Could not save task results. Tasks are paused; keep KELO open and export the visible result.";

inline constexpr const char* kTaskNotFound = "Task not found.";
inline constexpr const char* kRunInterruptedText = "KELO closed during this run. Review before running again.";

struct Task {
  std::string id;
  std::string name;
  std::string prompt;
  std::string context;
  std::string mode;
  std::string model;
  std::string schedule;  // "manual", "once" or "interval"
  int64_t intervalMinutes = 0;
  Timestamp nextRun = Timestamp::zero();
  bool enabled = false;
  int64_t maxRuns = 0;
  int64_t runCount = 0;
  Timestamp created = Timestamp::zero();

  // Every member, always, in the stored order.
  OrderedJson toJson() const;
};

struct TaskRun {
  std::string id;
  std::string taskId;
  std::string name;
  std::string model;
  std::string status;  // "running", "completed", "failed", "cancelled", "interrupted"
  Timestamp started = Timestamp::zero();
  Timestamp finished = Timestamp::zero();
  std::string result;
  std::string error;

  OrderedJson toJson() const;
};

// Decoding follows the house rules: unknown members ignored, missing or null
// ones left at their zero value, a wrong type (or a time that is not RFC 3339
// text) fails the whole record.
bool decodeTask(const Json& value, Task& out);
bool decodeTaskRun(const Json& value, TaskRun& out);

// A point in time as tasks.json and the task routes write it: RFC 3339 with
// trimmed fractional seconds and this machine's UTC offset; the unset time is
// "0001-01-01T00:00:00Z".
std::string formatTaskTime(Timestamp t);

// A fresh identifier: the first 24 digits of a session-style token.
std::string newTaskId();

// Normalises the task in place (trimmed name and prompt, default mode, the
// manual schedule's unset time, an interval task's first due time) and checks
// it. The error is the first rule broken, as the user's sentence.
Status validateTask(Task& task, Timestamp now);

// What the assistant engine gave back for one run: the answer text (kept on
// failure too) and, when it failed, its message.
struct EngineAnswer {
  std::string text;
  std::optional<std::string> error;
};
using TaskEngine = std::function<EngineAnswer(const Context&, App&, const ChatInput&)>;

class TaskStore {
 public:
  TaskStore() = default;
  TaskStore(const TaskStore&) = delete;
  TaskStore& operator=(const TaskStore&) = delete;

  // Loads tasks.json from path. Never fails: a file that exists but cannot be
  // read or decoded leaves both lists empty and pauses the store, so that the
  // file is never written over; runs that were still "running" are recorded
  // as interrupted and their tasks disabled.
  void open(std::string path, Timestamp now = Timestamp::now());

  // {tasks, runs, error, runsWhileOpen, maxConcurrent}, copied under the lock.
  OrderedJson snapshot();

  // Writes both lists to the file. The caller holds mu. While the store is
  // paused nothing is written and the pause reason is the error.
  Status saveLocked();

  // Everything below is guarded by mu.
  std::mutex mu;
  std::string path;
  std::vector<Task> tasks;    // creation order
  std::vector<TaskRun> runs;  // newest first
  std::string loadError;      // the pause reason; empty while healthy
  // The context of each run in flight, by task id; cancelling it stops the run.
  std::map<std::string, Context, std::less<>> cancel;
  // The scheduler loop's context; cancelling it ends the loop.
  std::optional<Context> stop;
  // Set once shutdown began: no run starts afterwards.
  bool closing = false;
  // Runs a task's turn; empty means the assistant engine's blocking answer.
  // Set before the scheduler starts (tests put a stand-in here).
  TaskEngine engine;
  // The background threads of the store: the scheduler loop and the thread of
  // the latest run. Joined by the shutdown step.
  std::jthread loopThread;
  std::jthread runThread;

  Task* findTaskLocked(std::string_view id);
  TaskRun* findRunLocked(std::string_view id);
};

}  // namespace kelo
