#pragma once
// The loads and background services that the program's start and shutdown
// order call, each owned by its module.

namespace kelo {

struct App;

// apikey: the stored key, unless OPENAI_API_KEY is set.
void loadStoredKey(App& app);
// task_runner: the scheduler; stopping waits for it and for a running task.
void startTaskScheduler(App& app);
void stopTaskScheduler(App& app);
// updates: the periodic update check.
void startUpdateChecker(App& app);
void stopUpdateChecker(App& app);
// worker_status: a running video-tools setup job is cancelled and awaited.
void stopSetupJob();

}  // namespace kelo
