#pragma once
// AI task runs and the scheduler: starting a run on its own thread with a
// 180-second deadline, storing its outcome, stopping it, the 15-second
// scheduler loop and the shutdown step.

#include <chrono>
#include <string>

#include "support/result.h"
#include "tasks/task_store.h"

namespace kelo {

struct App;

inline constexpr auto kTaskRunDeadline = std::chrono::seconds(180);
inline constexpr auto kSchedulerPeriod = std::chrono::seconds(15);

// Records a new run of the task and starts it on a background thread.
// scheduled is true for the scheduler (the task must be due; its schedule
// moves on) and false for "Run now". Every refusal leaves the store unchanged.
Result<TaskRun> beginTask(App& app, const std::string& id, bool scheduled);

// One wake-up of the scheduler: starts the first due task in creation order,
// if any. Returns the id of the task it tried to start, or "".
std::string schedulerTick(App& app);

// The scheduler loop on its own thread; stopping cancels it and waits for it
// and for a running task.
void startTaskScheduler(App& app);
void stopTaskScheduler(App& app);

// The turn a run sends to the assistant engine.
ChatInput taskChatInput(const Task& task);

}  // namespace kelo
