#include "uninstall.h"

#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "install.h"
#include "platform/child_process.h"
#include "platform/paths.h"
#include "support/files.h"
#include "texts.h"

namespace kelo::setup {

namespace {

// What the clips worker keeps in its folder when it runs from the install
// folder: scratch and finished clips, the database and vault, its settings.
constexpr const char* kClipsData[] = {"output", "work", ".local", ".env"};

bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found && !ec;
}

}  // namespace

Result<std::string> preserveClipsData(const std::string& installDir) {
  const std::string worker = files::join(installDir, "clips-worker");
  std::vector<std::string> present;
  for (const char* name : kClipsData) {
    if (exists(files::join(worker, name))) present.emplace_back(name);
  }
  if (present.empty()) return std::string();

  const std::string base = productDataDir();
  if (Status s = files::makeDirs(base); !s)
    return Error{fmt::format(fmt::runtime(texts::kClipsNotMoved), s.errorText())};
  std::string target;
  for (int n = 1;; ++n) {
    target = files::join(base, n == 1 ? std::string("Clips") : "Clips-" + std::to_string(n));
    if (::mkdir(target.c_str(), 0700) == 0) break;
    if (errno != EEXIST) {
      return Error{fmt::format(fmt::runtime(texts::kClipsNotMoved), files::sysError("mkdir " + target, errno))};
    }
  }
  for (const auto& name : present) {
    const std::string from = files::join(worker, name);
    if (::rename(from.c_str(), files::join(target, name).c_str()) != 0) {
      return Error{fmt::format(fmt::runtime(texts::kClipsNotMoved), files::sysError("move " + from, errno))};
    }
  }
  return target;
}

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

Status uninstall() {
  const ShortcutPaths where = paths();
  std::remove(registrationFile().c_str());
  std::remove(files::join(platform::desktopDir(), "KELO.desktop").c_str());
  std::remove(where.desktopLink.c_str());
  std::error_code ec;
  std::filesystem::remove_all(where.menuFolder, ec);
  refreshMenus(files::dirName(where.menuFolder));

  const std::string dir = appDir();
  if (auto kept = preserveClipsData(dir); !kept) return kept.error();

  const std::string temp = platform::tempDir();
  if (Status s = files::makeDirs(temp); !s) return s;
  std::string folder = files::join(temp, "kelo-cleanup-XXXXXX");
  if (!::mkdtemp(folder.data())) return Error{files::sysError("create a temporary folder in " + temp, errno)};
  const std::string script = files::join(folder, "cleanup.sh");
  if (Status s = files::atomicWrite(script, cleanupScript(), 0700); !s) {
    ::rmdir(folder.c_str());
    return s;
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
  return {};
}

}  // namespace kelo::setup
