#pragma once
// Installation for the current user: lays the package into the install
// folder, checks the web engine, copies the setup program as the
// uninstaller, adds the launchers and writes the registration file.

#include <string>
#include <utility>

#include "kelo/version.h"
#include "payload.h"
#include "support/result.h"

namespace kelo::setup {

inline constexpr const char* kSetupVersion = kelo::kVersion;

// $XDG_DATA_HOME/Programs/KELO; the temporary folder takes the place of the
// data folder when there is none.
std::string appDir();

// $XDG_DATA_HOME/KELO: the registration file and what uninstall keeps.
std::string productDataDir();

struct ShortcutPaths {
  std::string desktopLink;  // ~/Desktop/KELO.desktop
  std::string menuFolder;   // $XDG_DATA_HOME/applications/KELO
};
ShortcutPaths paths();

// The registration file: $XDG_DATA_HOME/KELO/uninstall.json.
std::string registrationFile();

// One setup at a time for this account: an exclusive lock on a file in the
// install folder's parent, held for as long as the object lives.
class SetupLock {
 public:
  // Fails with "Another KELO setup is running…" while another holds it.
  static Result<SetupLock> take();
  SetupLock(SetupLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  SetupLock& operator=(SetupLock&&) = delete;
  SetupLock(const SetupLock&) = delete;
  SetupLock& operator=(const SetupLock&) = delete;
  ~SetupLock();

 private:
  explicit SetupLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Creates or replaces one launcher. A link path ending in "Desktop/KELO.desktop"
// is placed in the user's real Desktop folder instead.
Status shortcut(const std::string& linkPath, const std::string& target, const std::string& description);

// Lets menus pick up changed launchers; the outcome does not matter.
void refreshMenus(const std::string& applicationsFolder);

// Whether the WebKitGTK runtime library can be loaded.
bool hasWebKitRuntime();
Status ensureRuntime(const std::string& dir, const Reporter& report);

// The whole installation from the running program's own package, under the
// setup lock; nothing is created before the package has passed its checks.
// Returns the
// folder whose kept clips data was moved back into the new clips worker, or
// "" when none was.
Result<std::string> install(const Reporter& report);

}  // namespace kelo::setup
