// The task store: validation rules, tasks.json loading and recovery, and the
// rule that an unreadable file is never written over.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tasks/task_store.h"
#include "tests/temp_files.h"

using namespace kelo;
namespace fs = std::filesystem;
using namespace kelo::test;

namespace {

Task validTask() {
  Task t;
  t.name = "Weekly plan";
  t.prompt = "Plan my week.";
  t.model = "gpt-5-mini";
  t.schedule = "manual";
  t.intervalMinutes = 1440;
  t.maxRuns = 10;
  return t;
}

const Timestamp kNow{1'800'000'000, 500};

}  // namespace

TEST(ValidateTaskTest, Rules) {
  const std::string limits = "Provide a name, instructions, and project context within the displayed limits.";
  const std::string runLimit = "This task has reached its run limit. Increase the limit before resuming.";
  struct Case {
    const char* name;
    std::function<void(Task&)> change;
    std::string want;  // "" for valid
  };
  const std::vector<Case> cases = {
      {"valid manual", [](Task&) {}, ""},
      {"name of 100 bytes", [](Task& t) { t.name = std::string(100, 'n'); }, ""},
      {"name of 101 bytes", [](Task& t) { t.name = std::string(101, 'n'); }, limits},
      {"name of two-byte characters over 100 bytes",
       [](Task& t) {
         std::string s;
         for (int i = 0; i < 51; ++i) s += "\xc3\xa9";
         t.name = s;
       },
       limits},
      {"name of only spaces", [](Task& t) { t.name = " \t\u00a0 "; }, limits},
      {"prompt of 15000 bytes after trimming", [](Task& t) { t.prompt = "  " + std::string(15000, 'p') + "\n"; }, ""},
      {"prompt of 15001 bytes", [](Task& t) { t.prompt = std::string(15001, 'p'); }, limits},
      {"context of 48000 bytes", [](Task& t) { t.context = std::string(48000, 'c'); }, ""},
      {"context of 48001 spaces counts in full", [](Task& t) { t.context = std::string(48001, ' '); }, limits},
      {"unknown mode", [](Task& t) { t.mode = "poet"; }, "Choose a valid assistant mode."},
      {"bad model", [](Task& t) { t.model = "gpt-image-1"; }, "Choose a valid text model."},
      {"no model", [](Task& t) { t.model = ""; }, "Choose a valid text model."},
      {"maxRuns 0", [](Task& t) { t.maxRuns = 0; }, "Set a run limit between 1 and 100."},
      {"maxRuns 101", [](Task& t) { t.maxRuns = 101; }, "Set a run limit between 1 and 100."},
      {"maxRuns 1", [](Task& t) { t.maxRuns = 1; }, ""},
      {"maxRuns 100", [](Task& t) { t.maxRuns = 100; }, ""},
      {"once enabled now",
       [](Task& t) {
         t.schedule = "once";
         t.enabled = true;
         t.nextRun = kNow;
       },
       "Choose a future run time."},
      {"once enabled unset time",
       [](Task& t) {
         t.schedule = "once";
         t.enabled = true;
       },
       "Choose a future run time."},
      {"once disabled in the past",
       [](Task& t) {
         t.schedule = "once";
         t.nextRun = kNow.plusSeconds(-60);
       },
       ""},
      {"once enabled in the future",
       [](Task& t) {
         t.schedule = "once";
         t.enabled = true;
         t.nextRun = kNow.plusSeconds(1);
       },
       ""},
      {"interval 59",
       [](Task& t) {
         t.schedule = "interval";
         t.intervalMinutes = 59;
       },
       "Recurring tasks can run every hour to every week."},
      {"interval 10081",
       [](Task& t) {
         t.schedule = "interval";
         t.intervalMinutes = 10081;
       },
       "Recurring tasks can run every hour to every week."},
      {"capitalised schedule", [](Task& t) { t.schedule = "Interval"; }, "Choose manual, once, or recurring."},
      {"empty schedule", [](Task& t) { t.schedule = ""; }, "Choose manual, once, or recurring."},
      {"enabled at its run limit",
       [](Task& t) {
         t.schedule = "interval";
         t.intervalMinutes = 60;
         t.enabled = true;
         t.runCount = 5;
         t.maxRuns = 5;
       },
       runLimit},
      {"disabled at its run limit",
       [](Task& t) {
         t.runCount = 5;
         t.maxRuns = 5;
       },
       ""},
  };
  for (const auto& c : cases) {
    Task t = validTask();
    c.change(t);
    const Status got = validateTask(t, kNow);
    EXPECT_EQ(got.ok() ? "" : got.errorText(), c.want) << c.name;
  }
}

TEST(ValidateTaskTest, Normalises) {
  Task manual = validTask();
  manual.name = "  Plan \n";
  manual.enabled = true;
  manual.nextRun = kNow.plusSeconds(3600);
  ASSERT_TRUE(validateTask(manual, kNow));
  EXPECT_EQ(manual.name, "Plan");
  EXPECT_EQ(manual.mode, "assistant");
  EXPECT_FALSE(manual.enabled);
  EXPECT_TRUE(manual.nextRun.isZero());

  Task interval = validTask();
  interval.schedule = "interval";
  interval.intervalMinutes = 60;
  interval.enabled = true;
  ASSERT_TRUE(validateTask(interval, kNow));
  EXPECT_EQ(interval.nextRun, kNow.plusSeconds(3600));

  // A set time in the past is kept: the task is due at the next look.
  interval.nextRun = kNow.plusSeconds(-3 * 86400);
  ASSERT_TRUE(validateTask(interval, kNow));
  EXPECT_EQ(interval.nextRun, kNow.plusSeconds(-3 * 86400));
}

TEST(TaskRecordTest, JsonRoundTripAndTimes) {
  Task t = validTask();
  t.id = "0123456789abcdef01234567";
  t.created = Timestamp{1'700'000'000, 120'000'000};
  const OrderedJson j = t.toJson();
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "name", "prompt", "context", "mode", "model", "schedule", "intervalMinutes",
                                      "nextRun", "enabled", "maxRuns", "runCount", "created"}));
  EXPECT_EQ(j["nextRun"], "0001-01-01T00:00:00Z");
  Task back;
  ASSERT_TRUE(decodeTask(Json::parse(j.dump()), back));
  EXPECT_EQ(back.created, t.created);
  EXPECT_TRUE(back.nextRun.isZero());

  Task bad;
  EXPECT_FALSE(decodeTask(Json::parse(R"({"nextRun":"tomorrow"})"), bad));
  EXPECT_FALSE(decodeTask(Json::parse(R"({"maxRuns":2.5})"), bad));
  EXPECT_FALSE(decodeTask(Json::parse(R"({"enabled":"yes"})"), bad));
  // Valid RFC 3339 whose stored form would leave the years 0000-9999 in any
  // local offset: such a file could not be read back.
  EXPECT_FALSE(decodeTask(Json::parse(R"({"nextRun":"9999-12-31T23:59:59-23:59"})"), bad));
  EXPECT_FALSE(decodeTask(Json::parse(R"({"nextRun":"0000-01-01T00:00:00+23:59"})"), bad));
  EXPECT_TRUE(decodeTask(Json::parse(R"({"nextRun":null,"other":1})"), bad));
}

TEST(TaskStoreTest, MissingFileIsAnEmptyHealthyStore) {
  TempDir dir{"kelo-tasks"};
  TaskStore store;
  store.open((dir.path / "tasks.json").string());
  const OrderedJson snap = store.snapshot();
  EXPECT_EQ(snap.dump(), R"({"tasks":[],"runs":[],"error":"","runsWhileOpen":true,"maxConcurrent":1})");
  EXPECT_FALSE(fs::exists(dir.path / "tasks.json"));
}

TEST(TaskStoreTest, RunningRunsLoadAsInterrupted) {
  TempDir dir{"kelo-tasks"};
  const fs::path file = dir.path / "tasks.json";
  writeAll(file, R"({"tasks":[
      {"id":"t1","name":"A","prompt":"p","mode":"assistant","model":"gpt-5-mini","schedule":"interval",
       "intervalMinutes":60,"nextRun":"2030-01-01T00:00:00Z","enabled":true,"maxRuns":5,"runCount":1,
       "created":"2024-01-01T00:00:00Z"},
      {"id":"t2","name":"B","prompt":"p","mode":"assistant","model":"gpt-5-mini","schedule":"interval",
       "intervalMinutes":60,"nextRun":"2030-01-01T00:00:00Z","enabled":true,"maxRuns":5,"runCount":1,
       "created":"2024-01-01T00:00:00Z"}],
    "runs":[{"id":"r1","taskId":"t1","name":"A","model":"gpt-5-mini","status":"running",
             "started":"2024-01-02T00:00:00Z","finished":"0001-01-01T00:00:00Z","result":"","error":""},
            {"id":"r0","taskId":"t2","name":"B","model":"gpt-5-mini","status":"completed",
             "started":"2024-01-01T00:00:00Z","finished":"2024-01-01T00:01:00Z","result":"ok","error":""}],
    "extra": 1})");
  TaskStore store;
  store.open(file.string(), kNow);
  ASSERT_EQ(store.loadError, "");
  ASSERT_EQ(store.runs.size(), 2u);
  EXPECT_EQ(store.runs[0].status, "interrupted");
  EXPECT_EQ(store.runs[0].error, kRunInterruptedText);
  EXPECT_EQ(store.runs[0].finished, kNow);
  EXPECT_EQ(store.runs[1].status, "completed");
  EXPECT_FALSE(store.tasks[0].enabled);
  EXPECT_TRUE(store.tasks[1].enabled);

  // The recovery was written back at once.
  const Json saved = Json::parse(readAll(file));
  EXPECT_EQ(saved["runs"][0]["status"], "interrupted");
  EXPECT_EQ(saved["tasks"][0]["enabled"], false);
  EXPECT_FALSE(saved.contains("extra"));
}

TEST(TaskStoreTest, UnreadableFilePausesAndIsNeverWritten) {
  const std::vector<std::string> corrupt = {
      "{not json",
      R"({"tasks":{"id":"x"},"runs":[]})",
      R"({"tasks":[{"id":"x","maxRuns":"ten"}],"runs":[]})",
      R"([1,2])",
      "",
  };
  for (const auto& bytes : corrupt) {
    TempDir dir{"kelo-tasks"};
    const fs::path file = dir.path / "tasks.json";
    writeAll(file, bytes);
    TaskStore store;
    store.open(file.string(), kNow);
    EXPECT_EQ(store.loadError, kTasksUnreadable) << bytes;
    EXPECT_TRUE(store.tasks.empty());
    std::lock_guard<std::mutex> lock(store.mu);
    store.tasks.push_back(validTask());
    const Status saved = store.saveLocked();
    EXPECT_EQ(saved.ok() ? "" : saved.errorText(), kTasksUnreadable);
    EXPECT_EQ(readAll(file), bytes);
  }
}
