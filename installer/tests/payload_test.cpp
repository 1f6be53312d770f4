#include "payload.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <zip.h>
#include <filesystem>
#include <thread>
#include <vector>

#include "install.h"
#include "support/files.h"

namespace kelo::setup {
namespace {

namespace fs = std::filesystem;

TEST(EntryNames, DestinationRules) {
  struct Case {
    const char* name;
    bool directory;
    const char* want;  // nullptr: refused
  };
  const Case cases[] = {
      {"KELO", false, "KELO"},
      {"clips-worker/server.py", false, "clips-worker/server.py"},
      {"clips-worker/", true, "clips-worker"},
      {"a/./b//c", false, "a/b/c"},
      {"a/../b", false, "b"},
      {"a\\b.txt", false, "a/b.txt"},
      {"./", true, "."},
      {"..", false, nullptr},
      {"../evil", false, nullptr},
      {"..\\evil", false, nullptr},
      {"a/../../evil", false, nullptr},
      {"/etc/passwd", false, nullptr},
      {"\\\\server\\share\\x", false, nullptr},
      {"C:/Windows/x", false, nullptr},
      {"dir/na:me", false, nullptr},
      {".", false, nullptr},
      {"a/..", false, nullptr},
  };
  for (const auto& c : cases) {
    const auto got = entryDestination(c.name, c.directory);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      EXPECT_FALSE(got.has_value()) << c.name << " -> " << got.value_or("");
    }
  }
}

TEST(Trailer, RefusesDamage) {
  const std::string payload = "PK-not-really-a-zip";
  const std::string program(100, 'x');
  Trailer t{program.size(), payload.size(), sha256(payload)};
  const std::string good = encodeTrailer(t);
  ASSERT_EQ(good.size(), kTrailerSize);
  const uint64_t size = program.size() + payload.size() + kTrailerSize;

  auto decoded = decodeTrailer(good, size);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->offset, 100u);
  EXPECT_EQ(decoded->length, payload.size());

  std::string badMagic = good;
  badMagic[0] = 'X';
  Trailer longer = t;
  longer.length += 1;
  Trailer empty{size - kTrailerSize, 0, {}};
  Trailer atStart{0, size - kTrailerSize, {}};
  const std::vector<std::pair<std::string, uint64_t>> damaged = {
      {badMagic, size},
      {good, size + 1},                // bytes between payload and trailer
      {encodeTrailer(longer), size},   // runs into the trailer
      {encodeTrailer(empty), size},    // no payload
      {encodeTrailer(atStart), size},  // no program
      {good.substr(1), size},          // short
      {good, kTrailerSize - 1},        // file shorter than a trailer
  };
  for (const auto& [tail, fileSize] : damaged) {
    EXPECT_FALSE(decodeTrailer(tail, fileSize).ok()) << fileSize;
  }
}

class Folder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("kelo-setup-test-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  struct Item {
    std::string name;
    std::string content;  // ignored for folders (names ending in "/")
    uint32_t unixMode = 0100644;
  };
  // A zip archive with the items in order.
  std::string archive(const std::vector<Item>& items) {
    const std::string path = (dir / "archive.zip").string();
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    EXPECT_NE(za, nullptr);
    for (const auto& it : items) {
      zip_int64_t i;
      if (!it.name.empty() && it.name.back() == '/') {
        i = zip_dir_add(za, it.name.substr(0, it.name.size() - 1).c_str(), 0);
      } else {
        zip_source_t* s = zip_source_buffer(za, it.content.data(), it.content.size(), 0);
        i = zip_file_add(za, it.name.c_str(), s, 0);
      }
      EXPECT_GE(i, 0) << it.name;
      zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX, it.unixMode << 16);
    }
    EXPECT_EQ(zip_close(za), 0);
    auto bytes = files::read(path);
    fs::remove(path);
    return bytes.data;
  }

  fs::path dir;
};

TEST_F(Folder, LaysEntriesAndReportsEachFile) {
  const std::string zip = archive({{"bin/", ""},
                                   {"bin/KELO", "program", 0100755},
                                   {"README.md", "read me"},
                                   {"clips-worker/static/", ""},
                                   {"clips-worker/static/app.js", "js"}});
  const std::string target = (dir / "app").string();
  std::vector<int> reports;
  ASSERT_TRUE(extractProgress(zip, target, [&](int p, const std::string&) { reports.push_back(p); }).ok());
  // 10 + 65·(i+1)/5 after each of the three files, never for folders.
  EXPECT_EQ(reports, (std::vector<int>{36, 49, 75}));
  EXPECT_EQ(files::read(target + "/bin/KELO").data, "program");
  EXPECT_EQ(files::read(target + "/clips-worker/static/app.js").data, "js");
  struct stat st {};
  ASSERT_EQ(::stat((target + "/bin/KELO").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((target + "/README.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_FALSE(fs::exists(target + "/bin/KELO.new"));
}

TEST_F(Folder, HostileEntryStopsBeforeWritingIt) {
  const std::string target = (dir / "app").string();
  const std::vector<Item> hostile[] = {
      {{"first.txt", "kept"}, {"../escape.txt", "x"}, {"after.txt", "never"}},
      {{"first.txt", "kept"}, {"/tmp/kelo-abs.txt", "x"}, {"after.txt", "never"}},
      {{"first.txt", "kept"}, {"c:evil.txt", "x"}, {"after.txt", "never"}},
      {{"first.txt", "kept"}, {"link", "/etc/passwd", 0120777}, {"after.txt", "never"}},
  };
  for (const auto& items : hostile) {
    fs::remove_all(target);
    const Status st = extractProgress(archive(items), target, [](int, const std::string&) {});
    ASSERT_FALSE(st.ok()) << items[1].name;
    EXPECT_EQ(st.errorText(), "invalid installer payload");
    EXPECT_EQ(files::read(target + "/first.txt").data, "kept");
    EXPECT_FALSE(fs::exists(target + "/after.txt"));
    EXPECT_FALSE(fs::exists(dir / "escape.txt"));
    EXPECT_FALSE(fs::exists(target + "/link"));
    EXPECT_FALSE(fs::exists(target + "/link.new"));
    EXPECT_FALSE(fs::exists(target + "/c:evil.txt.new"));
  }
}

TEST_F(Folder, ReplaceRetriesUntilTheDestinationFrees) {
  // A non-empty folder in the way cannot be replaced; once emptied, it is
  // removed and the file moves in.
  const std::string dest = (dir / "KELO").string();
  const std::string fresh = dest + ".new";
  ASSERT_TRUE(files::atomicWrite(fresh, "new").ok());
  fs::create_directories(dest + "/busy");
  std::thread freer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    fs::remove(dest + "/busy");
  });
  const Status ok = replaceWith(fresh, dest, {35, std::chrono::milliseconds(20)});
  freer.join();
  ASSERT_TRUE(ok.ok()) << ok.errorText();
  EXPECT_EQ(files::read(dest).data, "new");

  ASSERT_TRUE(files::atomicWrite(fresh, "newer").ok());
  fs::remove(dest);
  fs::create_directories(dest + "/busy");
  const Status failed = replaceWith(fresh, dest, {3, std::chrono::milliseconds(1)});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.errorText(), "could not replace KELO; close KELO and retry");
}

TEST_F(Folder, ReplaceNeverRemovesAFileItDidNotWrite) {
  // Another setup has just moved its own file into place: a fresh file that
  // is gone, or a file at dest, is never a reason to remove dest.
  const std::string dest = (dir / "KELO").string();
  ASSERT_TRUE(files::atomicWrite(dest, "theirs").ok());
  const Status gone = replaceWith(dest + ".new-1", dest, {3, std::chrono::milliseconds(1)});
  EXPECT_EQ(gone.errorText(), "could not replace KELO; close KELO and retry");
  EXPECT_EQ(files::read(dest).data, "theirs");
  ASSERT_TRUE(files::atomicWrite(dest + ".new-2", "ours").ok());
  ASSERT_TRUE(replaceWith(dest + ".new-2", dest, {3, std::chrono::milliseconds(1)}).ok());
  EXPECT_EQ(files::read(dest).data, "ours");
}

TEST_F(Folder, TwoExtractionsAtOnceLeaveEveryFileWhole) {
  std::vector<Item> items;
  for (int i = 0; i < 40; ++i) items.push_back({"f" + std::to_string(i), std::string(256, char('a' + i % 26))});
  const std::string zip = archive(items);
  const std::string target = (dir / "app").string();
  for (int round = 0; round < 5; ++round) {
    Status a, b;
    std::thread other([&] { b = extractProgress(zip, target, [](int, const std::string&) {}); });
    a = extractProgress(zip, target, [](int, const std::string&) {});
    other.join();
    EXPECT_TRUE(a.ok()) << a.errorText();
    EXPECT_TRUE(b.ok()) << b.errorText();
    for (const auto& it : items) EXPECT_EQ(files::read(target + "/" + it.name).data, it.content) << it.name;
  }
  // Only the package's files: no temporary name is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(target), fs::directory_iterator()), 40);
}

TEST_F(Folder, ADamagedArchiveCreatesNoFolder) {
  const std::string target = (dir / "Programs" / "KELO").string();
  const Status st = extractProgress("PK\x03\x04 not a zip archive", target, [](int, const std::string&) {});
  EXPECT_EQ(st.errorText(), "the installer payload is damaged; download KELO Setup again");
  EXPECT_FALSE(fs::exists(dir / "Programs"));
}

TEST_F(Folder, OneSetupAtATime) {
  ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
  {
    auto first = SetupLock::take();
    ASSERT_TRUE(first.ok()) << first.errorText();
    auto second = SetupLock::take();
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.errorText(), "Another KELO setup is running. Wait for it to finish, then try again.");
  }
  EXPECT_TRUE(SetupLock::take().ok());
  ::unsetenv("XDG_DATA_HOME");
}

TEST_F(Folder, SelfImageChecksItsDigest) {
  const std::string payload = archive({{"a.txt", "a"}});
  const std::string program =
      "\x7f"
      "ELF-program-bytes";
  Trailer t{program.size(), payload.size(), sha256(payload)};
  const std::string path = (dir / "setup").string();
  ASSERT_TRUE(files::atomicWrite(path, program + payload + encodeTrailer(t)).ok());
  auto image = SelfImage::open(path);
  ASSERT_TRUE(image.ok()) << image.errorText();
  EXPECT_EQ(image->payload(), payload);

  std::string flipped = payload;
  flipped[flipped.size() / 2] ^= 1;
  ASSERT_TRUE(files::atomicWrite(path, program + flipped + encodeTrailer(t)).ok());
  auto damaged = SelfImage::open(path);
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(damaged.errorText(), "the installer payload is damaged; download KELO Setup again");
}

}  // namespace
}  // namespace kelo::setup
