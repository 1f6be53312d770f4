// The task routes: the list, saving and deleting tasks, and starting and
// stopping a run.
#include <algorithm>
#include <mutex>
#include <optional>

#include "shell/app.h"
#include "shell/reply.h"
#include "tasks/handlers.h"
#include "tasks/task_runner.h"
#include "tasks/task_store.h"

namespace kelo {

namespace {

std::optional<Task> parseTask(http::Reply& reply, http::Request& request) {
  Task task;
  if (!parseBody(reply, request, task, decodeTask)) return std::nullopt;
  return task;
}

}  // namespace

void listTasks(App& app, http::Request&, http::Reply& reply) { writeJSON(reply, 200, app.tasks->snapshot()); }

void createTask(App& app, http::Request& request, http::Reply& reply) {
  auto task = parseTask(reply, request);
  if (!task) return;
  const Timestamp now = Timestamp::now();
  task->id = newTaskId();
  task->created = now;
  task->runCount = 0;
  if (Status valid = validateTask(*task, now); !valid) {
    writeError(reply, 400, valid.errorText());
    return;
  }
  auto& store = *app.tasks;
  std::lock_guard<std::mutex> lock(store.mu);
  if (store.tasks.size() >= kMaxTasks) {
    writeError(reply, 409, "Task limit reached. Delete an unused task first.");
    return;
  }
  store.tasks.push_back(*task);
  if (Status saved = store.saveLocked(); !saved) {
    store.tasks.pop_back();
    writeError(reply, 500, "Could not save task: " + saved.errorText());
    return;
  }
  writeJSON(reply, 201, task->toJson());
}

void editTask(App& app, http::Request& request, http::Reply& reply) {
  auto next = parseTask(reply, request);
  if (!next) return;
  const std::string id = request.param("id");
  auto& store = *app.tasks;
  std::lock_guard<std::mutex> lock(store.mu);
  Task* stored = store.findTaskLocked(id);
  if (!stored) {
    writeError(reply, 404, kTaskNotFound);
    return;
  }
  next->id = stored->id;
  next->created = stored->created;
  next->runCount = stored->runCount;
  if (Status valid = validateTask(*next, Timestamp::now()); !valid) {
    writeError(reply, 400, valid.errorText());
    return;
  }
  const Task old = *stored;
  *stored = *next;
  if (!store.saveLocked()) {
    *stored = old;
    writeError(reply, 500, "Could not save task.");
    return;
  }
  writeJSON(reply, 200, next->toJson());
}

void deleteTask(App& app, http::Request& request, http::Reply& reply) {
  const std::string id = request.param("id");
  auto& store = *app.tasks;
  std::lock_guard<std::mutex> lock(store.mu);
  if (store.cancel.contains(id)) {
    writeError(reply, 409, "Stop the running task before deleting it.");
    return;
  }
  const auto it = std::find_if(store.tasks.begin(), store.tasks.end(), [&](const Task& t) { return t.id == id; });
  if (it == store.tasks.end()) {
    writeError(reply, 404, kTaskNotFound);
    return;
  }
  const auto before = store.tasks;
  store.tasks.erase(store.tasks.begin() + (it - store.tasks.begin()));
  if (!store.saveLocked()) {
    store.tasks = before;
    writeError(reply, 500, "Could not delete task.");
    return;
  }
  writeJSON(reply, 200, Json{{"deleted", true}});
}

void runTask(App& app, http::Request& request, http::Reply& reply) {
  auto run = beginTask(app, request.param("id"), false);
  if (!run) {
    writeError(reply, 409, run.errorText());
    return;
  }
  writeJSON(reply, 202, run->toJson());
}

void cancelTask(App& app, http::Request& request, http::Reply& reply) {
  std::optional<Context> running;
  {
    auto& store = *app.tasks;
    std::lock_guard<std::mutex> lock(store.mu);
    if (const auto it = store.cancel.find(request.param("id")); it != store.cancel.end()) running = it->second;
  }
  if (!running) {
    writeError(reply, 409, "This task is not running.");
    return;
  }
  running->cancel();
  writeJSON(reply, 200, Json{{"stopping", true}});
}

}  // namespace kelo
