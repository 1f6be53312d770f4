#include "tasks/task_runner.h"

#include <algorithm>
#include <shared_mutex>
#include <system_error>
#include <vector>

#include "assistant/agent_loop.h"
#include "assistant/responses.h"
#include "shell/app.h"

namespace kelo {

namespace {

constexpr const char* kShuttingDown = "KELO is closing. Run the task again after it restarts.";

EngineAnswer assistantEngine(const Context& ctx, App& app, const ChatInput& input) {
  Completion done = complete(app, ctx, input);
  EngineAnswer out{std::move(done.answer), std::nullopt};
  if (done.error) out.error = done.error->text;
  return out;
}

constexpr const char* kRunNotStarted = "Could not start the AI task. Try again.";

// Stores the outcome of a run that has ended and releases its place; the
// caller holds the store's lock.
void finishRunLocked(App& app, const Context& ctx, const std::string& taskId, const std::string& runId,
                     EngineAnswer answer) {
  auto& store = *app.tasks;
  store.cancel.erase(taskId);
  if (TaskRun* run = store.findRunLocked(runId)) {
    run->finished = Timestamp::now();
    run->result = std::move(answer.text);
    run->status = "completed";
    if (answer.error) {
      // The run's own context says whether it was stopped: the engine's text
      // may be any failure the cancellation caused on its way out (a body
      // read cut short, an aborted exchange).
      const std::string ended = ctx.err();
      run->status = ended == Context::kCanceled ? "cancelled" : "failed";
      run->error = ended.empty() ? *answer.error : ended;
    }
  }
  if (answer.error) {
    if (Task* task = store.findTaskLocked(taskId)) task->enabled = false;
  }
  if (!store.saveLocked() && store.loadError.empty()) store.loadError = kTaskResultsUnsaved;
}

void finishRun(App& app, const Context& ctx, const std::string& taskId, const std::string& runId, EngineAnswer answer) {
  std::lock_guard<std::mutex> lock(app.tasks->mu);
  finishRunLocked(app, ctx, taskId, runId, std::move(answer));
}

void executeRun(App& app, Context ctx, const Task& task, const std::string& runId) {
  const ChatInput input = taskChatInput(task);
  EngineAnswer answer;
  try {
    answer = app.tasks->engine ? app.tasks->engine(ctx, app, input) : assistantEngine(ctx, app, input);
  } catch (const std::exception& e) {
    answer = {"", std::string("The AI task stopped unexpectedly: ") + e.what()};
  }
  finishRun(app, ctx, task.id, runId, std::move(answer));
}

}  // namespace

ChatInput taskChatInput(const Task& task) {
  ChatInput in;
  in.messages.push_back(Message{"user", task.prompt});
  in.mode = task.mode;
  in.context = task.context;
  in.model = task.model;
  in.background = true;
  return in;
}

Result<TaskRun> beginTask(App& app, const std::string& id, bool scheduled) {
  {
    std::shared_lock keyLock(app.mu);
    if (app.apiKey.empty()) return Error{"Connect OpenAI in Settings before running tasks."};
  }
  auto& store = *app.tasks;
  std::jthread previous;  // joined after the lock is released
  std::lock_guard<std::mutex> lock(store.mu);
  if (!store.loadError.empty()) return Error{store.loadError};
  if (store.closing) return Error{kShuttingDown};
  if (!store.cancel.empty()) return Error{"Another AI task is running. Wait or stop it first."};
  Task* task = store.findTaskLocked(id);
  if (!task) return Error{kTaskNotFound};
  if (task->runCount >= task->maxRuns) return Error{"This task has reached its run limit."};
  const Timestamp now = Timestamp::now();
  if (scheduled && !(task->enabled && !task->nextRun.isZero() && !(task->nextRun > now))) {
    return Error{"Task is not due."};
  }

  TaskRun run;
  run.id = newTaskId();
  run.taskId = task->id;
  run.name = task->name;
  run.model = task->model;
  run.status = "running";
  run.started = now;

  Task updated = *task;
  updated.runCount += 1;
  if (scheduled) {
    if (updated.schedule == "once") {
      updated.enabled = false;
    } else {
      updated.nextRun = now.plusSeconds(updated.intervalMinutes * 60);
    }
  }
  if (updated.runCount >= updated.maxRuns) updated.enabled = false;

  const Task old = *task;
  const auto oldRuns = store.runs;
  *task = updated;
  store.runs.insert(store.runs.begin(), run);
  if (store.runs.size() > kMaxRuns) store.runs.resize(kMaxRuns);
  if (Status saved = store.saveLocked(); !saved) {
    *store.findTaskLocked(id) = old;
    store.runs = oldRuns;
    return Error{"Could not record task run: " + saved.errorText()};
  }

  Context ctx = Context().withTimeout(kTaskRunDeadline);
  store.cancel.emplace(updated.id, ctx);
  previous = std::move(store.runThread);
  try {
    store.runThread = std::jthread([&app, ctx, updated, runId = run.id] { executeRun(app, ctx, updated, runId); });
  } catch (const std::system_error&) {
    // No thread for the run: it ends at once as failed, so that it neither
    // stays "running" nor blocks every later run.
    finishRunLocked(app, Context(), updated.id, run.id, {"", std::string(kRunNotStarted)});
    return Error{kRunNotStarted};
  }
  return run;
}

std::string schedulerTick(App& app) {
  std::string due;
  {
    auto& store = *app.tasks;
    std::lock_guard<std::mutex> lock(store.mu);
    if (!store.loadError.empty()) return "";
    const Timestamp now = Timestamp::now();
    for (const auto& task : store.tasks) {
      if (task.enabled && !task.nextRun.isZero() && !(task.nextRun > now) && task.runCount < task.maxRuns) {
        due = task.id;
        break;
      }
    }
  }
  if (!due.empty()) (void)beginTask(app, due, true);
  return due;
}

void startTaskScheduler(App& app) {
  auto& store = *app.tasks;
  std::lock_guard<std::mutex> lock(store.mu);
  if (store.closing || store.loopThread.joinable()) return;
  Context loop = Context().withCancel();
  store.stop = loop;
  store.loopThread = std::jthread([&app, loop] {
    while (loop.sleepFor(kSchedulerPeriod)) schedulerTick(app);
  });
}

void stopTaskScheduler(App& app) {
  auto& store = *app.tasks;
  std::vector<Context> toCancel;
  {
    std::lock_guard<std::mutex> lock(store.mu);
    store.closing = true;
    if (store.stop) toCancel.push_back(*store.stop);
    for (const auto& [id, ctx] : store.cancel) toCancel.push_back(ctx);
  }
  for (const auto& ctx : toCancel) ctx.cancel();
  // No run starts once closing is set, so the thread handles no longer change.
  if (store.loopThread.joinable()) store.loopThread.join();
  if (store.runThread.joinable()) store.runThread.join();
}

}  // namespace kelo
