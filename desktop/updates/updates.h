#pragma once
// Updates: the manifest check on the update server, the update report, and
// the hand-off of a verified newer setup program.

#include <string>
#include <string_view>

#include "support/context.h"
#include "support/json.h"
#include "support/result.h"

namespace kelo {

struct App;

// The update server's manifest.
struct UpdateManifest {
  std::string version;
  std::string url;
  std::string sha256;
  std::string notes;
};

// The update server's address: KELO_UPDATE_BASE_URL, else the production
// server.
inline constexpr const char* kUpdateBaseDefault = "https://updates.kelo.app";
Result<std::string> updateServerBase();

// Whether candidate is a newer "major.minor.patch" version than current;
// false unless both are such versions.
bool newerVersion(std::string_view candidate, std::string_view current);

// The manifest rules: the version pattern, 64 lowercase hexadecimal digits,
// and an https address on exactly the update server's host (serverHost, no
// port, no user information, no fragment) whose path lies under /downloads/
// and ends in /KELO-Setup.
bool validManifest(const UpdateManifest& m, std::string_view serverHost);

// One check against the update server; its outcome is stored in the update
// state. The error is the sentence for logs ("update server status 500").
Status checkForUpdate(App& app, const Context& ctx);

// The update report: version, latest, available, notes, lastChecked, error,
// automaticChecks, automaticInstall.
OrderedJson updateReport();

// The periodic update check on its own thread, and its stop.
void startUpdateChecker(App& app);
void stopUpdateChecker(App& app);

}  // namespace kelo
