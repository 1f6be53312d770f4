// Task runs and the scheduler, with a stand-in for the assistant engine.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "assistant/responses.h"
#include "shell/app.h"
#include "tasks/task_runner.h"
#include "tests/temp_files.h"

using namespace kelo;
namespace fs = std::filesystem;
using namespace kelo::test;

namespace {

// An engine that waits until the test releases it or the run's context ends.
// A run that ends by its context answers with a failure text of its own, as
// the real engine does when an exchange is cut short.
struct Engine {
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  int calls = 0;
  ChatInput seen;
  EngineAnswer answer{"the answer", std::nullopt};

  TaskEngine fn() {
    return [this](const Context& ctx, App&, const ChatInput& in) {
      std::unique_lock<std::mutex> lk(m);
      seen = in;
      ++calls;
      cv.notify_all();
      if (!ctx.wait(lk, cv, [&] { return released; })) {
        return EngineAnswer{"partial",
                            std::string("The response stream was interrupted. Completed actions remain saved.")};
      }
      return answer;
    };
  }
  void waitCalled(int n) {
    std::unique_lock<std::mutex> lk(m);
    cv.wait(lk, [&] { return calls >= n; });
  }
  void release() {
    std::lock_guard<std::mutex> g(m);
    released = true;
    cv.notify_all();
  }
};

struct Fixture {
  TempDir dir{"kelo-runs"};
  App app;
  Engine engine;
  fs::path file;

  Fixture() {
    app.dataDir = dir.path.string();
    app.apiKey = "sk-test";
    file = dir.path / "tasks.json";
    app.tasks = std::make_shared<TaskStore>();
    app.tasks->open(file.string());
    app.tasks->engine = engine.fn();
  }
  ~Fixture() {
    engine.release();
    stopTaskScheduler(app);
  }

  std::string add(Task t) {
    t.id = newTaskId();
    t.created = Timestamp::now();
    std::lock_guard<std::mutex> lock(app.tasks->mu);
    app.tasks->tasks.push_back(t);
    EXPECT_TRUE(app.tasks->saveLocked());
    return t.id;
  }
  Task task(const std::string& id) {
    std::lock_guard<std::mutex> lock(app.tasks->mu);
    return *app.tasks->findTaskLocked(id);
  }
  TaskRun newestRun() {
    std::lock_guard<std::mutex> lock(app.tasks->mu);
    return app.tasks->runs.front();
  }
  // Waits until the run in flight has stored its outcome.
  void waitIdle() {
    std::jthread t;
    {
      std::lock_guard<std::mutex> lock(app.tasks->mu);
      t = std::move(app.tasks->runThread);
    }
  }
};

Task taskOf(const std::string& schedule, bool enabled, Timestamp nextRun, int64_t maxRuns = 10) {
  Task t;
  t.name = "Plan";
  t.prompt = "Plan my week.";
  t.context = "Project notes";
  t.mode = "planner";
  t.model = "gpt-5-mini";
  t.schedule = schedule;
  t.intervalMinutes = 60;
  t.enabled = enabled;
  t.nextRun = nextRun;
  t.maxRuns = maxRuns;
  return t;
}

std::string errorOf(const Result<TaskRun>& r) { return r ? "" : r.errorText(); }

}  // namespace

TEST(BeginTaskTest, RefusalsLeaveTheStoreUnchanged) {
  Fixture f;
  const Timestamp now = Timestamp::now();
  const std::string manual = f.add(taskOf("manual", false, Timestamp::zero()));
  Task full = taskOf("manual", false, Timestamp::zero(), 2);
  full.runCount = 2;
  const std::string limited = f.add(full);
  const std::string future = f.add(taskOf("interval", true, now.plusSeconds(600)));
  const std::string disabledDue = f.add(taskOf("interval", false, now.plusSeconds(-600)));
  const std::string unset = f.add(taskOf("interval", true, Timestamp::zero()));
  const std::string before = readAll(f.file);

  struct Case {
    std::string id;
    bool scheduled;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"nope", false, "Task not found."}, {limited, false, "This task has reached its run limit."},
      {future, true, "Task is not due."}, {disabledDue, true, "Task is not due."},
      {unset, true, "Task is not due."},  {manual, true, "Task is not due."},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(beginTask(f.app, c.id, c.scheduled)), c.want) << c.id;

  f.app.apiKey.clear();
  EXPECT_EQ(errorOf(beginTask(f.app, manual, false)), "Connect OpenAI in Settings before running tasks.");
  f.app.apiKey = "sk-test";

  ASSERT_TRUE(beginTask(f.app, manual, false));  // a manual run works for a disabled manual task
  f.engine.waitCalled(1);
  const std::string during = readAll(f.file);
  EXPECT_EQ(errorOf(beginTask(f.app, future, false)), "Another AI task is running. Wait or stop it first.");
  EXPECT_EQ(readAll(f.file), during);
  f.engine.release();
  f.waitIdle();

  {
    std::lock_guard<std::mutex> lock(f.app.tasks->mu);
    f.app.tasks->loadError = kTaskResultsUnsaved;
  }
  EXPECT_EQ(errorOf(beginTask(f.app, manual, false)), kTaskResultsUnsaved);
  EXPECT_NE(before, during);
}

TEST(BeginTaskTest, RunsMoveTheScheduleAndStoreTheOutcome) {
  Fixture f;
  f.engine.release();
  const Timestamp threeDaysAgo = Timestamp::now().plusSeconds(-3 * 86400);
  const std::string interval = f.add(taskOf("interval", true, threeDaysAgo));
  const std::string once = f.add(taskOf("once", true, Timestamp::now().plusSeconds(3600)));
  const std::string last = f.add(taskOf("manual", false, Timestamp::zero(), 1));

  // Missed interval runs are one run; the next one counts from its start.
  auto run = beginTask(f.app, interval, true);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status, "running");
  f.waitIdle();
  Task t = f.task(interval);
  EXPECT_EQ(t.runCount, 1);
  EXPECT_EQ(t.nextRun, run->started.plusSeconds(3600));
  EXPECT_TRUE(t.enabled);
  TaskRun done = f.newestRun();
  EXPECT_EQ(done.status, "completed");
  EXPECT_EQ(done.result, "the answer");
  EXPECT_FALSE(done.finished.isZero());
  EXPECT_EQ(f.engine.seen.messages.size(), 1u);
  EXPECT_EQ(f.engine.seen.messages[0].content, "Plan my week.");
  EXPECT_EQ(f.engine.seen.mode, "planner");
  EXPECT_EQ(f.engine.seen.context, "Project notes");
  EXPECT_TRUE(f.engine.seen.background);

  // A manual run of a one-time task before its time leaves its schedule alone.
  ASSERT_TRUE(beginTask(f.app, once, false));
  f.waitIdle();
  EXPECT_TRUE(f.task(once).enabled);
  EXPECT_EQ(f.task(once).runCount, 1);

  // The run that reaches the limit disables the task at its start.
  ASSERT_TRUE(beginTask(f.app, last, false));
  f.waitIdle();
  EXPECT_FALSE(f.task(last).enabled);
  EXPECT_EQ(f.newestRun().status, "completed");

  const Json saved = Json::parse(readAll(f.file));
  EXPECT_EQ(saved["runs"].size(), 3u);
  EXPECT_EQ(saved["runs"][0]["status"], "completed");
}

TEST(BeginTaskTest, FailureAndStopDisableTheTask) {
  Fixture f;
  const std::string a = f.add(taskOf("interval", true, Timestamp::now().plusSeconds(600)));

  // A failure keeps the partial answer and pauses the schedule.
  f.engine.answer = {"half", std::string("OpenAI rejected the API key. Check Settings and use a valid key.")};
  f.engine.release();
  ASSERT_TRUE(beginTask(f.app, a, false));
  f.waitIdle();
  TaskRun run = f.newestRun();
  EXPECT_EQ(run.status, "failed");
  EXPECT_EQ(run.error, "OpenAI rejected the API key. Check Settings and use a valid key.");
  EXPECT_EQ(run.result, "half");
  EXPECT_FALSE(f.task(a).enabled);

  // A stop is "cancelled" whatever text the engine gave on its way out.
  {
    std::lock_guard<std::mutex> g(f.engine.m);
    f.engine.released = false;
  }
  ASSERT_TRUE(beginTask(f.app, a, false));
  f.engine.waitCalled(2);
  Context running;
  {
    std::lock_guard<std::mutex> lock(f.app.tasks->mu);
    ASSERT_EQ(f.app.tasks->cancel.size(), 1u);
    running = f.app.tasks->cancel.begin()->second;
  }
  running.cancel();
  f.waitIdle();
  run = f.newestRun();
  EXPECT_EQ(run.status, "cancelled");
  EXPECT_EQ(run.error, "context canceled");
  EXPECT_EQ(run.result, "partial");
  std::lock_guard<std::mutex> lock(f.app.tasks->mu);
  EXPECT_TRUE(f.app.tasks->cancel.empty());
}

TEST(BeginTaskTest, HistoryKeepsTheNewest150Runs) {
  Fixture f;
  f.engine.release();
  const std::string id = f.add(taskOf("manual", false, Timestamp::zero(), 100));
  {
    std::lock_guard<std::mutex> lock(f.app.tasks->mu);
    for (int i = 0; i < 150; ++i) {
      TaskRun r;
      r.id = "old" + std::to_string(i);
      r.status = "completed";
      f.app.tasks->runs.push_back(r);
    }
  }
  auto run = beginTask(f.app, id, false);
  ASSERT_TRUE(run);
  f.waitIdle();
  std::lock_guard<std::mutex> lock(f.app.tasks->mu);
  ASSERT_EQ(f.app.tasks->runs.size(), 150u);
  EXPECT_EQ(f.app.tasks->runs.front().id, run->id);
  EXPECT_EQ(f.app.tasks->runs.back().id, "old148");
}

TEST(SchedulerTest, StartsTheFirstDueTaskInCreationOrder) {
  Fixture f;
  const Timestamp past = Timestamp::now().plusSeconds(-60);
  f.add(taskOf("interval", false, past));  // disabled
  Task spent = taskOf("interval", true, past, 3);
  spent.runCount = 3;
  f.add(spent);  // at its limit
  const std::string first = f.add(taskOf("interval", true, past));
  const std::string second = f.add(taskOf("once", true, past));

  EXPECT_EQ(schedulerTick(f.app), first);
  f.engine.waitCalled(1);
  // The second due task waits while the first runs.
  EXPECT_EQ(schedulerTick(f.app), second);
  EXPECT_EQ(f.task(second).runCount, 0);
  f.engine.release();
  f.waitIdle();
  EXPECT_EQ(schedulerTick(f.app), second);
  f.waitIdle();
  EXPECT_FALSE(f.task(second).enabled);
  EXPECT_EQ(schedulerTick(f.app), "");

  {
    std::lock_guard<std::mutex> lock(f.app.tasks->mu);
    f.app.tasks->loadError = kTasksUnreadable;
    f.app.tasks->findTaskLocked(first)->nextRun = past;
  }
  EXPECT_EQ(schedulerTick(f.app), "");
}

TEST(SchedulerTest, ShutdownStoresTheOutcomeOfARunningTask) {
  Fixture f;
  const std::string id = f.add(taskOf("interval", true, Timestamp::now().plusSeconds(600)));
  startTaskScheduler(f.app);
  ASSERT_TRUE(beginTask(f.app, id, false));
  f.engine.waitCalled(1);
  stopTaskScheduler(f.app);
  const Json saved = Json::parse(readAll(f.file));
  EXPECT_EQ(saved["runs"][0]["status"], "cancelled");
  EXPECT_EQ(saved["runs"][0]["error"], "context canceled");
  EXPECT_EQ(saved["tasks"][0]["enabled"], false);
  EXPECT_EQ(errorOf(beginTask(f.app, id, false)), "KELO is closing. Run the task again after it restarts.");
}
