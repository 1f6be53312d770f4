#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "shell/capture.h"

using namespace kelo;
namespace fs = std::filesystem;

namespace {

// A window that records what the capture asks of it.
struct FakeWindow {
  std::vector<std::chrono::milliseconds> timers;
  std::vector<PageCapture::Window::Done> snapshots;
  bool snapshotStarts = true;

  PageCapture::Window window() {
    PageCapture::Window w;
    w.restartTimer = [this](std::chrono::milliseconds d) { timers.push_back(d); };
    w.snapshot = [this](PageCapture::Window::Done done) {
      if (!snapshotStarts) return false;
      snapshots.push_back(std::move(done));
      return true;
    };
    return w;
  }
};

class CaptureTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kelo-capture-" + std::to_string(::getpid()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir_;
};

}  // namespace

TEST_F(CaptureTest, OffWithoutATarget) {
  FakeWindow fake;
  PageCapture capture("", fake.window());
  capture.navigationCompleted();
  capture.timerFired();
  EXPECT_TRUE(fake.timers.empty());
  EXPECT_TRUE(fake.snapshots.empty());
}

TEST_F(CaptureTest, WritesOncePngAfterTheLastNavigationAndNeverAgain) {
  FakeWindow fake;
  const fs::path target = dir_ / "page.png";
  PageCapture capture(target.string(), fake.window());

  capture.navigationCompleted();
  capture.navigationCompleted();  // restarts the delay
  ASSERT_EQ(fake.timers.size(), 2u);
  EXPECT_EQ(fake.timers.back(), std::chrono::milliseconds(2500));

  capture.timerFired();
  ASSERT_EQ(fake.snapshots.size(), 1u);
  EXPECT_TRUE(fs::exists(target));  // created when the capture begins
  fake.snapshots[0](std::string_view("\x89PNG picture"));
  EXPECT_EQ(slurp(target), "\x89PNG picture");

  capture.navigationCompleted();
  capture.timerFired();
  EXPECT_EQ(fake.timers.size(), 2u);
  EXPECT_EQ(fake.snapshots.size(), 1u);
  EXPECT_FALSE(fs::exists(dir_ / "page.png.error"));
}

TEST_F(CaptureTest, AnUnwritableTargetWaitsForTheNextNavigation) {
  FakeWindow fake;
  const fs::path existing = dir_ / "existing.png";
  std::ofstream(existing) << "keep me";
  PageCapture onExisting(existing.string(), fake.window());
  onExisting.timerFired();
  EXPECT_EQ(slurp(existing), "keep me");
  EXPECT_FALSE(onExisting.begun());

  const fs::path missing = dir_ / "later" / "page.png";
  PageCapture inMissingFolder(missing.string(), fake.window());
  inMissingFolder.timerFired();
  EXPECT_TRUE(fake.snapshots.empty());
  EXPECT_FALSE(fs::exists(missing.string() + ".error"));
  EXPECT_FALSE(fs::exists(dir_ / "later"));

  fs::create_directories(dir_ / "later");
  inMissingFolder.navigationCompleted();
  inMissingFolder.timerFired();
  ASSERT_EQ(fake.snapshots.size(), 1u);
  EXPECT_TRUE(inMissingFolder.begun());
}

TEST_F(CaptureTest, FailuresLeaveAnErrorFileBesideTheTarget) {
  const fs::path notStarted = dir_ / "a.png";
  FakeWindow refusing;
  refusing.snapshotStarts = false;
  PageCapture a(notStarted.string(), refusing.window());
  a.timerFired();
  EXPECT_EQ(slurp(notStarted.string() + ".error"), "WebKitGTK capture could not start");
  EXPECT_TRUE(a.begun());
  EXPECT_EQ((fs::status(notStarted.string() + ".error").permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write);

  const fs::path failed = dir_ / "b.png";
  std::ofstream(failed.string() + ".error") << "an earlier error";
  FakeWindow fake;
  PageCapture b(failed.string(), fake.window());
  b.timerFired();
  ASSERT_EQ(fake.snapshots.size(), 1u);
  fake.snapshots[0](std::nullopt);
  EXPECT_EQ(slurp(failed.string() + ".error"), "WebKitGTK capture failed");
}
