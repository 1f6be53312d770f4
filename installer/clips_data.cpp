#include "clips_data.h"

#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <vector>

#include "clips/worker_status.h"
#include "clips/worker_stop.h"
#include "kelo/worker_identity.h"
#include "platform/process_table.h"
#include "support/files.h"
#include "support/json.h"
#include "texts.h"

namespace kelo::setup {

namespace {

namespace fs = std::filesystem;

// What the clips worker keeps in its folder when it runs from the install
// folder: scratch and finished clips, the database and vault, its settings.
constexpr const char* kClipsData[] = {"output", "work", ".local", ".env"};
constexpr const char* kKeptName = "Clips";

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// The number of a kept folder's name: "Clips" 1, "Clips-<n>" n, else 0.
int keptNumber(const std::string& name) {
  if (name == kKeptName) return 1;
  const std::string prefix = std::string(kKeptName) + "-";
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0 || name.size() > prefix.size() + 6) {
    return 0;
  }
  int n = 0;
  for (size_t i = prefix.size(); i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return 0;
    n = n * 10 + (name[i] - '0');
  }
  return n >= 2 ? n : 0;
}

// A kept folder that is a real folder of this user (no link).
bool ownFolder(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid();
}

// Only the owner may read what is moved back: the vault and the database are in it.
Status ownerOnly(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Error{files::sysError("inspect " + path, errno)};
  if (S_ISLNK(st.st_mode)) return {};
  if (::chmod(path.c_str(), S_ISDIR(st.st_mode) ? 0700 : 0600) != 0) {
    return Error{files::sysError("protect " + path, errno)};
  }
  return {};
}

// Moves from to to: one rename where both are on the same file system, else a
// copy beside the target that is renamed into place, then the original goes.
Status moveEntry(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  if (errno != EXDEV) return Error{files::sysError("move " + from, errno)};
  const std::string staging = to + ".restoring";
  std::error_code ec;
  fs::remove_all(staging, ec);
  fs::copy(from, staging, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) {
    fs::remove_all(staging, ec);
    return Error{files::sysError("copy " + from, ec)};
  }
  if (::rename(staging.c_str(), to.c_str()) != 0) {
    const int err = errno;
    fs::remove_all(staging, ec);
    return Error{files::sysError("move " + staging, err)};
  }
  fs::remove_all(from, ec);
  return {};
}

}  // namespace

Result<std::string> preserveClipsData(const std::string& installDir, const std::string& dataDir) {
  const std::string worker = files::join(installDir, "clips-worker");
  std::vector<std::string> present;
  for (const char* name : kClipsData) {
    if (exists(files::join(worker, name))) present.emplace_back(name);
  }
  if (present.empty()) return std::string();

  const std::string& base = dataDir;
  if (Status s = files::makeDirs(base); !s) {
    return Error{fmt::format(fmt::runtime(texts::kClipsNotMoved), s.errorText())};
  }
  std::string target;
  for (int n = 1;; ++n) {
    target = files::join(base, n == 1 ? std::string(kKeptName) : std::string(kKeptName) + "-" + std::to_string(n));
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

Result<std::string> restoreClipsData(const std::string& installDir, const std::string& dataDir) {
  const std::string worker = files::join(installDir, "clips-worker");
  if (!files::isDir(worker)) return std::string();
  for (const char* name : kClipsData) {
    if (exists(files::join(worker, name))) return std::string();
  }
  // The newest kept folder: the one with the highest number.
  const std::string& base = dataDir;
  std::string kept;
  int newest = 0;
  std::error_code ec;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const int n = keptNumber(name);
    if (n > newest && ownFolder(files::join(base, name))) {
      newest = n;
      kept = files::join(base, name);
    }
  }
  if (kept.empty()) return std::string();

  bool moved = false;
  for (const char* name : kClipsData) {
    const std::string from = files::join(kept, name);
    if (!exists(from)) continue;
    const std::string to = files::join(worker, name);
    Status s = moveEntry(from, to);
    if (s) s = ownerOnly(to);
    if (!s) return Error{fmt::format(fmt::runtime(texts::kClipsNotRestored), kept, s.errorText())};
    moved = true;
  }
  ::rmdir(kept.c_str());  // kept when something unexpected is still inside
  return moved ? kept : std::string();
}

bool runsFromInstall(const std::string& folder, const std::string& installDir) {
  auto inside = [&](std::string dir) {
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return !dir.empty() && (folder == dir || folder.rfind(dir + "/", 0) == 0);
  };
  if (inside(installDir)) return true;
  std::error_code ec;
  const auto real = fs::weakly_canonical(installDir, ec);
  return !ec && inside(real.string());
}

namespace {

// Whether the worker address is served by a process of the install folder.
// A listener that cannot be traced to a folder (another user's, or none) is
// not this installation's.
bool installedWorkerListens(const std::string& installDir) {
  auto pid = listeningWorkerPID(kWorkerPort);
  if (!pid || *pid == 0) return false;
  auto folder = platform::processFolder(*pid);
  return folder && runsFromInstall(*folder, installDir);
}

}  // namespace

Status stopInstalledWorker(const Context& ctx, const std::string& installDir) {
  // Only a worker of this installation is ours to stop.
  if (!installedWorkerListens(installDir)) return {};
  return stopLegacyWorkerWithRecovery(ctx, kWorkerPort, /*forced=*/true);
}

bool installedWorkerMakingClip(const Context& ctx, const std::string& installDir) {
  if (!installedWorkerListens(installDir)) return false;
  auto status = readWorkerJSON(ctx, kWorkerPort, kWorkerStatusPath);
  std::optional<bool> making;
  return status && JsonReader(*status).read("clip_job_running", making) && making.value_or(false);
}

}  // namespace kelo::setup
