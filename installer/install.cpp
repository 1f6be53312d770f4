#include "install.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>

#include "clips_data.h"
#include "desktop_entry.h"
#include "platform/child_process.h"
#include "platform/paths.h"
#include "platform/window_classes.h"
#include "support/files.h"
#include "support/json.h"
#include "support/log.h"
#include "texts.h"

namespace kelo::setup {

namespace {

constexpr const char* kProgram = "KELO";
constexpr const char* kUninstaller = "Uninstall-KELO";
constexpr const char* kIcon = "KELO.svg";
constexpr const char* kRuntimeScript = "prerequisites/webkitgtk-runtime.sh";
constexpr const char* kRuntimeLibrary = "libwebkit2gtk-4.1.so.0";
constexpr auto kRuntimeScriptLimit = std::chrono::seconds(300);

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string baseName(std::string_view path) {
  const auto slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The registration file's six values, in their order.
OrderedJson registration(const std::string& dir) {
  OrderedJson r = OrderedJson::object();
  r["DisplayName"] = texts::kDisplayName;
  r["DisplayVersion"] = kSetupVersion;
  r["Publisher"] = texts::kPublisher;
  r["InstallLocation"] = dir;
  r["DisplayIcon"] = files::join(dir, kProgram);
  r["UninstallString"] = "\"" + files::join(dir, kUninstaller) + "\" --uninstall";
  return r;
}

}  // namespace

void refreshMenus(const std::string& applications) {
  if (!files::isDir(applications) || findProgram("update-desktop-database").empty()) return;
  [[maybe_unused]] auto r =
      runProcess(Context().withTimeout(std::chrono::seconds(30)), {.argv = {"update-desktop-database", applications}});
}

std::string appDir() {
  std::string base = platform::dataHome();
  if (base.empty()) base = platform::tempDir();
  return files::join(files::join(base, "Programs"), "KELO");
}

std::string productDataDir() {
  std::string base = platform::dataHome();
  if (base.empty()) base = platform::tempDir();
  return files::join(base, "KELO");
}

ShortcutPaths paths() {
  const std::string home = platform::homeDir();
  std::string data = platform::dataHome();
  if (data.empty()) data = platform::tempDir();
  return {files::join(files::join(home, "Desktop"), "KELO.desktop"),
          files::join(files::join(data, "applications"), "KELO")};
}

std::string registrationFile() { return files::join(productDataDir(), "uninstall.json"); }

Status shortcut(const std::string& linkPath, const std::string& target, const std::string& description) {
  const bool isDesktop = endsWith(linkPath, "Desktop/KELO.desktop");
  const bool isUninstall = linkPath.find("Uninstall KELO.desktop") != std::string::npos;
  const std::string destination = isDesktop ? files::join(platform::desktopDir(), "KELO.desktop") : linkPath;

  std::string name = baseName(linkPath);
  if (endsWith(name, ".desktop")) name.resize(name.size() - 8);
  Launcher l;
  l.name = name;
  l.description = description;
  l.target = target;
  if (isUninstall) {
    l.args = {"--uninstall"};
    l.categories = "Utility;";
  } else {
    l.categories = "AudioVideo;Video;";
    l.wmClass = kDesktopWindowClass;
  }
  l.icon = files::join(files::dirName(target), kIcon);
  auto text = desktopEntry(l);
  if (!text) return text.error();
  // A launcher on the Desktop must be executable for file managers to run it.
  return files::atomicWrite(destination, *text, isDesktop ? 0755 : 0644);
}

bool hasWebKitRuntime() {
  const char* configured = std::getenv("KELO_SETUP_RUNTIME_LIBRARY");
  const char* library = configured && *configured ? configured : kRuntimeLibrary;
  // The library stays loaded: its start-up runs threads of its own, which
  // must not find their code unmapped.
  return ::dlopen(library, RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE) != nullptr;
}

Status ensureRuntime(const std::string& dir, const Reporter& report) {
  if (hasWebKitRuntime()) return {};
  report(76, texts::kPreparingRuntime);
  // The script tells what to install on this system; its outcome is only logged.
  auto run = runProcess(Context().withTimeout(kRuntimeScriptLimit),
                        {.argv = {"/bin/sh", files::join(dir, kRuntimeScript)}, .cwd = dir});
  if (run && !run->output.empty()) logLine(run->output);
  if (!hasWebKitRuntime()) return Error{texts::kRuntimeMissing};
  return {};
}

SetupLock::~SetupLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<SetupLock> SetupLock::take() {
  const std::string parent = files::dirName(appDir());
  if (Status s = files::makeDirs(parent); !s) return s.error();
  const std::string path = files::join(parent, ".KELO-Setup.lock");
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error{files::sysError("open " + path, errno)};
  SetupLock lock(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return Error{texts::kAnotherSetup};
    return Error{files::sysError("lock " + path, errno)};
  }
  return lock;
}

Result<std::string> install(const Reporter& report) {
  const std::string dir = appDir();
  report(5, texts::kPreparing);
  auto image = SelfImage::open();
  if (!image) return image.error();
  auto lock = SetupLock::take();
  if (!lock) return lock.error();
  if (Status s = extractProgress(image->payload(), dir, report); !s) return s.error();
  // What the last uninstall kept aside comes back into a worker that has none.
  auto restored = restoreClipsData(dir, productDataDir());
  if (!restored) return restored.error();
  if (Status s = ensureRuntime(dir, report); !s) return s.error();
  // The uninstaller is this very program, byte for byte.
  if (Status s = files::atomicWrite(files::join(dir, kUninstaller), image->file(), 0755); !s) return s.error();

  const ShortcutPaths where = paths();
  report(78, texts::kAddingShortcuts);
  const std::string program = files::join(dir, kProgram);
  const std::string uninstaller = files::join(dir, kUninstaller);
  if (Status s = shortcut(where.desktopLink, program, texts::kAppDescription); !s) return s.error();
  if (Status s = shortcut(files::join(where.menuFolder, "KELO.desktop"), program, texts::kAppDescription); !s)
    return s.error();
  if (Status s =
          shortcut(files::join(where.menuFolder, "Uninstall KELO.desktop"), uninstaller, texts::kUninstallDescription);
      !s) {
    return s.error();
  }

  report(92, texts::kFinishing);
  if (Status s = files::atomicJSON(registrationFile(), registration(dir)); !s) {
    return Error{fmt::format(fmt::runtime(texts::kCouldNotRegister), s.errorText())};
  }
  refreshMenus(files::dirName(where.menuFolder));
  return *restored;
}

}  // namespace kelo::setup
