#include "updates/updates.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

TEST(Updates, NewerVersion) {
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  };
  const Case cases[] = {
      {"1.5.21", "1.5.20", true},
      {"1.5.100", "1.5.20", true},
      {"1.6.0", "1.5.20", true},
      {"2.0.0", "1.99.99", true},
      {"1.5.20", "1.5.20", false},
      {"1.5.3", "1.5.20", false},
      {"01.5.21", "1.5.20", true},
      {"99999999999999999999.0.0", "1.5.20", true},
      {"1.5.20", "99999999999999999999.0.0", false},
      {"1.6", "1.5.20", false},
      {"v1.6.0", "1.5.20", false},
      {"1.6.0-beta", "1.5.20", false},
      {"1.6.0.1", "1.5.20", false},
      {"1..6", "1.5.20", false},
      {" 1.6.0", "1.5.20", false},
      {"", "1.5.20", false},
      {"1.6.0", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(newerVersion(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
  }
}

TEST(Updates, ManifestRules) {
  const std::string digest(64, 'a');
  const UpdateManifest good{"1.6.0", "https://updates.example/downloads/1.6.0/KELO-Setup", digest, "Notes"};
  ASSERT_TRUE(validManifest(good, "updates.example"));

  struct Case {
    const char* what;
    UpdateManifest m;
    bool valid;
  };
  auto withUrl = [&](const char* url) {
    UpdateManifest m = good;
    m.url = url;
    return m;
  };
  auto with = [&](auto change) {
    UpdateManifest m = good;
    change(m);
    return m;
  };
  const Case cases[] = {
      {"path exactly /downloads/KELO-Setup", withUrl("https://updates.example/downloads/KELO-Setup"), true},
      {"a query is not checked", withUrl("https://updates.example/downloads/x/KELO-Setup?sig=1"), true},
      {"http", withUrl("http://updates.example/downloads/x/KELO-Setup"), false},
      {"another host", withUrl("https://evil.example/downloads/x/KELO-Setup"), false},
      {"a subdomain", withUrl("https://a.updates.example/downloads/x/KELO-Setup"), false},
      {"a port", withUrl("https://updates.example:443/downloads/x/KELO-Setup"), false},
      {"an empty port", withUrl("https://updates.example:/downloads/x/KELO-Setup"), false},
      {"a fragment", withUrl("https://updates.example/downloads/x/KELO-Setup#a"), false},
      {"user information", withUrl("https://me@updates.example/downloads/x/KELO-Setup"), false},
      {"another folder", withUrl("https://updates.example/files/x/KELO-Setup"), false},
      {"another file", withUrl("https://updates.example/downloads/x/KELO-Setup.zip"), false},
      {"no folder slash", withUrl("https://updates.example/downloads/xKELO-Setup"), false},
      {"not an address", withUrl("updates.example/downloads/x/KELO-Setup"), false},
      {"upper-case digest", with([](UpdateManifest& m) { m.sha256 = std::string(64, 'A'); }), false},
      {"short digest", with([](UpdateManifest& m) { m.sha256 = std::string(63, 'a'); }), false},
      {"digest not hex", with([](UpdateManifest& m) { m.sha256 = std::string(64, 'g'); }), false},
      {"two-part version", with([](UpdateManifest& m) { m.version = "1.6"; }), false},
      {"prefixed version", with([](UpdateManifest& m) { m.version = "v1.6.0"; }), false},
      {"version with a path", with([](UpdateManifest& m) { m.version = "1.6.0/../x"; }), false},
  };
  for (const auto& c : cases) EXPECT_EQ(validManifest(c.m, "updates.example"), c.valid) << c.what;
}

}  // namespace
}  // namespace kelo
