#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "support/files.h"
#include "support/json.h"
#include "support/secret_box.h"

using namespace kelo;
namespace fs = std::filesystem;

namespace {

std::string unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

Json vectors() {
  auto file = files::read(std::string(KELO_SOURCE_DIR) + "/tests/vectors/secret_box.json");
  EXPECT_TRUE(file.ok()) << file.error;
  return parseJson(file.data).value_or(Json::object());
}

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

class SecretBoxFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("kelo-secret-box-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    keyFile = secret_box::masterKeyFile((root / "share").string());
  }
  void TearDown() override { fs::remove_all(root); }

  fs::path root;
  std::string keyFile;
};

}  // namespace

TEST(SecretBox, SharedVectorsSealAndOpen) {
  const Json doc = vectors();
  ASSERT_GE(doc["vectors"].size(), 1u);
  for (const auto& v : doc["vectors"]) {
    const std::string key = unhex(v["master_key"]), nonce = unhex(v["nonce"]), plain = unhex(v["plaintext"]);
    const std::string blob = unhex(v["blob"]);
    auto sealed = secret_box::seal(key, nonce, plain);
    ASSERT_TRUE(sealed) << sealed.errorText();
    EXPECT_EQ(*sealed, blob) << v["name"];
    auto opened = secret_box::open(key, blob);
    ASSERT_TRUE(opened) << v["name"] << ": " << opened.errorText();
    EXPECT_EQ(*opened, plain);
  }
}

TEST(SecretBox, SharedTamperingTableIsRefused) {
  const Json doc = vectors();
  ASSERT_GE(doc["refused"].size(), 1u);
  for (const auto& v : doc["refused"]) {
    EXPECT_FALSE(secret_box::open(unhex(v["master_key"]), unhex(v["blob"]))) << v["name"];
  }
}

TEST_F(SecretBoxFiles, ProtectCreatesAPrivateKeyAndRoundTrips) {
  EXPECT_FALSE(secret_box::unprotect(keyFile, std::string(60, 'x')));
  EXPECT_FALSE(fs::exists(keyFile)) << "only protecting creates the key";

  auto blob = secret_box::protect(keyFile, "secret");
  ASSERT_TRUE(blob) << blob.errorText();
  EXPECT_EQ(blob->substr(0, 5), std::string("KLPB\x01"));
  EXPECT_EQ(blob->size(), secret_box::kMinBlobSize + 6);
  EXPECT_EQ(modeOf(fs::path(keyFile).parent_path()), 0700u);
  EXPECT_EQ(modeOf(keyFile), 0600u);
  auto back = secret_box::unprotect(keyFile, *blob);
  ASSERT_TRUE(back) << back.errorText();
  EXPECT_EQ(*back, "secret");
  EXPECT_NE(*secret_box::protect(keyFile, "secret"), *blob) << "every blob has its own nonce";
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(fs::path(keyFile).parent_path())) ++entries;
  EXPECT_EQ(entries, 1u) << "no temporary file is left";
}

TEST_F(SecretBoxFiles, UnsafeKeyStorageIsRefusedAndLeftAlone) {
  const fs::path key = keyFile, dir = key.parent_path();
  struct Case {
    const char* name;
    std::function<void()> spoil;
  } cases[] = {
      {"key readable by others", [&] { fs::permissions(key, fs::perms(0644)); }},
      {"key is a symbolic link",
       [&] {
         fs::rename(key, dir / "real.key");
         fs::create_symlink(dir / "real.key", key);
       }},
      {"folder open to others", [&] { fs::permissions(dir, fs::perms(0755)); }},
      {"folder is a symbolic link",
       [&] {
         fs::rename(dir, root / "real-folder");
         fs::create_directory_symlink(root / "real-folder", dir);
       }},
      {"key of the wrong size", [&] { fs::resize_file(key, 31); }},
  };
  for (auto& c : cases) {
    fs::remove_all(root);
    auto blob = secret_box::protect(keyFile, "secret");
    ASSERT_TRUE(blob) << blob.errorText();
    c.spoil();
    const auto keyMode = modeOf(key), dirMode = modeOf(dir);
    EXPECT_FALSE(secret_box::unprotect(keyFile, *blob)) << c.name;
    EXPECT_FALSE(secret_box::protect(keyFile, "other")) << c.name;
    EXPECT_EQ(modeOf(key), keyMode) << c.name << ": nothing is repaired";
    EXPECT_EQ(modeOf(dir), dirMode) << c.name << ": nothing is repaired";
  }
}

TEST_F(SecretBoxFiles, RacingFirstUseAgreesOnOneKey) {
  std::vector<std::string> blobs(8);
  {
    std::vector<std::jthread> threads;
    for (auto& b : blobs) {
      threads.emplace_back([&] { b = secret_box::protect(keyFile, "same").value(); });
    }
  }
  std::set<std::string> ids;
  for (const auto& b : blobs) {
    ids.insert(b.substr(5, 8));
    EXPECT_EQ(secret_box::unprotect(keyFile, b).value(), "same");
  }
  EXPECT_EQ(ids.size(), 1u);
}
