#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>
#include <vector>

#include "clips/worker_status.h"

using namespace kelo;

TEST(SetupStatus, OnlyOneOfSimultaneousJobStartsRuns) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> ran{0}, accepted{0};
  auto job = [&](const Context&) {
    ++ran;
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });
    setupReport("ready", "done");
  };

  std::atomic<bool> go{false};
  std::vector<std::thread> starters;
  for (int i = 0; i < 8; ++i) {
    starters.emplace_back([&, i] {
      while (!go) {
      }
      if (startSetupJob(i % 2 ? "Preparing the video engine…" : "Checking your video workspace…", job)) ++accepted;
    });
  }
  go = true;
  for (auto& t : starters) t.join();
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(setupSnapshot().state, "running");
  EXPECT_FALSE(startSetupJob("again", job));

  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  stopSetupJob();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(setupSnapshot().state, "ready");

  // A finished job lets the next one start.
  EXPECT_TRUE(startSetupJob("next", [](const Context&) { setupReport("failed", "no"); }));
  stopSetupJob();
  EXPECT_EQ(setupSnapshot().detail, "no");
}

TEST(SetupStatus, StoppingCancelsTheRunningJob) {
  ASSERT_TRUE(startSetupJob("waiting", [](const Context& ctx) {
    ctx.sleepFor(std::chrono::minutes(10));
    setupReport("failed", ctx.err());
  }));
  stopSetupJob();
  EXPECT_EQ(setupSnapshot().detail, "context canceled");
}

TEST(SetupStatus, DiagnosticsAreLeftOutWhenEmpty) {
  EXPECT_EQ(dumpCompact(setupJson({"failed", "x", ""})), R"({"state":"failed","detail":"x"})");
  EXPECT_EQ(dumpCompact(setupJson({"failed", "x", "y"})), R"({"state":"failed","detail":"x","diagnostics":"y"})");
}
