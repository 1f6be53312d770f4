#include "uninstall.h"

#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "clips_data.h"
#include "install.h"
#include "platform/child_process.h"
#include "platform/paths.h"
#include "support/files.h"
#include "texts.h"

namespace kelo::setup {

namespace {

// Long enough for the stop's own checks and waits (about 12 seconds at most).
constexpr auto kWorkerStopLimit = std::chrono::seconds(30);

}  // namespace

std::string cleanupScript() {
  return R"sh(#!/bin/sh
# Deletes the KELO install folder once the uninstaller has exited, then itself.
[ -n "$KELO_REMOVE" ] || exit 0
sleep 3
tries=0
while [ "$tries" -lt 15 ]; do
  tries=$((tries + 1))
  rm -rf -- "$KELO_REMOVE" 2>/dev/null
  if [ ! -e "$KELO_REMOVE" ] && [ ! -L "$KELO_REMOVE" ]; then break; fi
  sleep 1
done
rm -f -- "$0" 2>/dev/null
rmdir -- "$(dirname -- "$0")" 2>/dev/null
exit 0
)sh";
}

Result<std::string> uninstall() {
  const std::string dir = appDir();
  auto lock = SetupLock::take();
  if (!lock) return lock.error();
  // A worker left running would keep its database open in the moved data and
  // answer the next installation's KELO from a deleted folder.
  if (Status s = stopInstalledWorker(Context().withTimeout(kWorkerStopLimit), dir); !s) {
    return Error{fmt::format(fmt::runtime(texts::kWorkerNotStopped), s.errorText())};
  }

  const ShortcutPaths where = paths();
  std::remove(registrationFile().c_str());
  std::remove(files::join(platform::desktopDir(), "KELO.desktop").c_str());
  std::remove(where.desktopLink.c_str());
  std::error_code ec;
  std::filesystem::remove_all(where.menuFolder, ec);
  refreshMenus(files::dirName(where.menuFolder));

  auto kept = preserveClipsData(dir, productDataDir());
  if (!kept) return kept.error();

  const std::string temp = platform::tempDir();
  if (Status s = files::makeDirs(temp); !s) return s.error();
  std::string folder = files::join(temp, "kelo-cleanup-XXXXXX");
  if (!::mkdtemp(folder.data())) return Error{files::sysError("create a temporary folder in " + temp, errno)};
  const std::string script = files::join(folder, "cleanup.sh");
  if (Status s = files::atomicWrite(script, cleanupScript(), 0700); !s) {
    ::rmdir(folder.c_str());
    return s.error();
  }
  auto child = ChildProcess::start(
      {.argv = {"/bin/sh", script}, .cwd = "/", .env = environmentWith({"KELO_REMOVE=" + dir}), .newSession = true});
  if (!child) {
    std::remove(script.c_str());
    ::rmdir(folder.c_str());
    return child.error();
  }
  // The script outlives this program; nobody here waits for it.
  child->release();
  return *kept;
}

}  // namespace kelo::setup
