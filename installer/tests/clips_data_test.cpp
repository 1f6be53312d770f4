#include "clips_data.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace kelo::setup {
namespace {

namespace fs = std::filesystem;

// A temporary folder with an install folder and the product's data folder.
class ClipsData : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "kelo-clips-data-XXXXXX").string();
    root_ = ::mkdtemp(t.data());
    install_ = root_ / "Programs" / "KELO";
    fs::create_directories(worker());
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path worker() const { return install_ / "clips-worker"; }
  std::string data() const { return (root_ / "KELO").string(); }
  fs::path kept(const std::string& name = "Clips") const { return root_ / "KELO" / name; }
  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static unsigned mode(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  }

  fs::path root_, install_;
};

TEST_F(ClipsData, KeptAtUninstallAndBackAtTheNextInstall) {
  write(worker() / "output" / "a1b2c3d4e5f6a7b8c9" / "clip_01.mp4", "my clip");
  write(worker() / ".local" / "queue.sqlite3", "queue");
  write(worker() / ".env", "YOUTUBE_CLIENT_ID=mine\n");
  write(worker() / "server.py", "app = None\n");
  auto preserved = preserveClipsData(install_.string(), data());
  ASSERT_TRUE(preserved) << preserved.errorText();
  EXPECT_EQ(*preserved, kept().string());
  EXPECT_FALSE(fs::exists(worker() / "output"));
  EXPECT_TRUE(fs::exists(worker() / "server.py"));

  // A fresh installation: the program files again, no data.
  fs::remove_all(install_);
  write(worker() / "server.py", "app = None\n");
  auto restored = restoreClipsData(install_.string(), data());
  ASSERT_TRUE(restored) << restored.errorText();
  EXPECT_EQ(*restored, kept().string());
  EXPECT_EQ(read(worker() / "output" / "a1b2c3d4e5f6a7b8c9" / "clip_01.mp4"), "my clip");
  EXPECT_EQ(read(worker() / ".local" / "queue.sqlite3"), "queue");
  EXPECT_EQ(read(worker() / ".env"), "YOUTUBE_CLIENT_ID=mine\n");
  EXPECT_EQ(mode(worker() / "output"), 0700u);
  EXPECT_EQ(mode(worker() / ".local"), 0700u);
  EXPECT_EQ(mode(worker() / ".env"), 0600u);
  EXPECT_FALSE(fs::exists(kept()));

  // Nothing kept any more: a second run moves nothing.
  auto again = restoreClipsData(install_.string(), data());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "");
}

TEST_F(ClipsData, RestoreTakesTheNewestKeptFolderOnlyIntoAWorkerWithoutData) {
  write(kept() / ".env", "oldest");
  write(kept("Clips-3") / ".env", "newest");
  write(kept("Clips-2") / ".env", "middle");
  write(kept("Clips-x") / ".env", "not kept by us");
  write(worker() / "work" / "scratch", "the new worker's own");
  auto skipped = restoreClipsData(install_.string(), data());
  ASSERT_TRUE(skipped);
  EXPECT_EQ(*skipped, "");
  EXPECT_EQ(read(kept("Clips-3") / ".env"), "newest");

  fs::remove_all(worker() / "work");
  auto restored = restoreClipsData(install_.string(), data());
  ASSERT_TRUE(restored);
  EXPECT_EQ(*restored, kept("Clips-3").string());
  EXPECT_EQ(read(worker() / ".env"), "newest");
  EXPECT_TRUE(fs::exists(kept()) && fs::exists(kept("Clips-2")));
}

TEST_F(ClipsData, AKeptFolderThatIsALinkIsLeftAlone) {
  write(root_ / "elsewhere" / ".env", "not ours to move");
  fs::create_directories(kept().parent_path());
  fs::create_directory_symlink(root_ / "elsewhere", kept());
  auto restored = restoreClipsData(install_.string(), data());
  ASSERT_TRUE(restored);
  EXPECT_EQ(*restored, "");
  EXPECT_FALSE(fs::exists(worker() / ".env"));
  // No clips worker in the package: nothing to restore into.
  fs::remove_all(worker());
  auto none = restoreClipsData(install_.string(), data());
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
}

TEST(RunsFromInstall, FolderInsideTheInstallFolder) {
  struct Case {
    const char* folder;
    const char* installDir;
    bool want;
  } cases[] = {
      {"/home/ann/.local/share/Programs/KELO/clips-worker", "/home/ann/.local/share/Programs/KELO", true},
      {"/home/ann/.local/share/Programs/KELO", "/home/ann/.local/share/Programs/KELO/", true},
      {"/home/ann/.local/share/Programs/KELO/clips-worker/sub", "/home/ann/.local/share/Programs/KELO", true},
      {"/home/ann/.local/share/Programs/KELO-dev/clips-worker", "/home/ann/.local/share/Programs/KELO", false},
      {"/home/ann/src/kelo/clips-worker", "/home/ann/.local/share/Programs/KELO", false},
      {"/", "/home/ann/.local/share/Programs/KELO", false},
  };
  for (const auto& c : cases) EXPECT_EQ(runsFromInstall(c.folder, c.installDir), c.want) << c.folder;
}

}  // namespace
}  // namespace kelo::setup
