// The window on Linux: KELO loads its window module (libkelo-window.so, beside
// the program) at run time and drives it through the table in
// window_host/window_host.h. Without the module or its web engine KELO says
// so in a message box; without a display it serves without a window.

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/dialog.h"
#include "platform/linux/window_host/window_host.h"
#include "platform/paths.h"
#include "platform/texts.h"
#include "platform/window.h"
#include "platform/window_classes.h"
#include "support/files.h"
#include "support/log.h"

namespace kelo::platform {

namespace {

constexpr const char* kWindowTitle = "KELO \u2014 Creator Studio";
constexpr const char* kModuleFile = "libkelo-window.so";
constexpr const char* kProfileFolder = "WebView2";

// The loaded module, set once on the main thread and read by any thread.
std::atomic<const KeloWindowHost*> loadedHost{nullptr};
// closeDesktop before the module was loaded: the window is not opened.
std::atomic<bool> closeBeforeOpen{false};
// The engine settings, chosen once by prepareDesktop.
std::once_flag enginePrepared;
bool gpuCompositing = true;

bool hasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    if (v && *v) return true;
  }
  return false;
}

Result<const KeloWindowHost*> loadHost() {
  if (const KeloWindowHost* h = loadedHost.load()) return h;
  const std::string path = files::join(programDir(), kModuleFile);
  // Never closed: GTK and WebKitGTK cannot be unloaded safely.
  void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = ::dlerror();
    return Error{"The window module could not be loaded: " + std::string(why ? why : path)};
  }
  auto entry = reinterpret_cast<KeloWindowHostEntry>(::dlsym(lib, "kelo_window_host"));
  const KeloWindowHost* h = entry ? entry() : nullptr;
  if (!h || h->abi != KELO_WINDOW_HOST_ABI) {
    return Error{"The window module " + path + " does not belong to this KELO."};
  }
  return h;
}

// Whether a GPU driver may be present: a DRM render node or the NVIDIA
// driver's control device that we may open.
bool hasGpuDevice() {
  if (::access("/dev/nvidiactl", R_OK | W_OK) == 0) return true;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/dev/dri", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string node = it->path().string();
    if (it->path().filename().string().starts_with("renderD") && ::access(node.c_str(), R_OK | W_OK) == 0) return true;
  }
  return false;
}

// KELO_GPU: "on" keeps the engine's GPU compositing, "off" turns it off, and
// "auto" (the default) turns it off when the only OpenGL is a software
// renderer. Returns why compositing is off, or nothing when it stays on.
std::optional<std::string> compositingOffBecause() {
  const char* v = std::getenv("KELO_GPU");
  const std::string setting = v ? v : "";
  if (setting == "on") return std::nullopt;
  if (setting == "off") return std::string("KELO_GPU=off");
  if (!setting.empty() && setting != "auto")
    logLine("KELO_GPU is \"" + setting + "\"; it takes auto, on or off. Using auto.");
  if (!hasGpuDevice()) return std::string("there is no GPU device, so OpenGL would be a software renderer");
  auto loaded = loadHost();
  if (!loaded) return std::nullopt;  // openDesktop reports the missing module
  loadedHost = *loaded;
  char renderer[256] = "";
  if ((*loaded)->softwareGL(renderer, sizeof renderer)) {
    return "the only OpenGL renderer is " + std::string(renderer);
  }
  return std::nullopt;
}

// Whether the session has a message bus: an address in the environment or
// the per-user bus socket.
bool hasSessionBus() {
  if (const char* v = std::getenv("DBUS_SESSION_BUS_ADDRESS"); v && *v) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  std::error_code ec;
  return std::filesystem::is_socket(std::filesystem::path(runtime) / "bus", ec);
}

void chooseEngineSettings() {
  if (!hasDisplay()) return;
  // Without a session bus, GTK and the engine would each try to start one
  // through dbus-launch, a forked child per attempt, on every start.
  if (!hasSessionBus()) ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  const auto off = compositingOffBecause();
  if (!off) return;
  gpuCompositing = false;
  // Read by the engine when its first web view starts; a value the user set
  // is kept.
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  logLine("The window draws without GPU compositing: " + *off + ".");
}

// What the window module calls back into, on the window thread.
struct WindowSession {
  const KeloWindowHost* host;
  PageWatcher watcher;

  WindowSession(const KeloWindowHost* h, const std::function<PageWatcher(PageView)>& watchPage)
      : host(h), watcher(watchPage ? watchPage(pageView(h)) : PageWatcher{}) {}

  static PageView pageView(const KeloWindowHost* h) {
    PageView w;
    w.restartTimer = [h](std::chrono::milliseconds delay) { h->restartTimer(static_cast<unsigned>(delay.count())); };
    w.snapshot = [h](PageView::Done done) {
      auto pending = std::make_unique<PageView::Done>(std::move(done));
      auto finished = [](void* context, const unsigned char* png, size_t size) {
        std::unique_ptr<PageView::Done> own(static_cast<PageView::Done*>(context));
        if (png) {
          (*own)(std::string_view(reinterpret_cast<const char*>(png), size));
        } else {
          (*own)(std::nullopt);
        }
      };
      if (!h->snapshot(finished, pending.get())) return false;
      pending.release();  // owned by the snapshot until finished runs
      return true;
    };
    return w;
  }

  KeloWindowHooks hooks() {
    KeloWindowHooks k{};
    k.context = this;
    k.navigated = [](void* c) {
      if (const auto& f = static_cast<WindowSession*>(c)->watcher.navigated) f();
    };
    k.timer = [](void* c) {
      if (const auto& f = static_cast<WindowSession*>(c)->watcher.timerFired) f();
    };
    return k;
  }
};

}  // namespace

void prepareDesktop() { std::call_once(enginePrepared, chooseEngineSettings); }

OpenOutcome openDesktop(const WindowConfig& config) {
  if (!hasDisplay()) return {true, "No display is available for the KELO window."};
  prepareDesktop();
  auto loaded = loadHost();
  if (!loaded) {
    logLine(loaded.errorText());
    dialog(DialogKind::error, texts::kEngineMissingCaption, texts::kEngineMissingText);
    return {false, texts::kEngineStartFailed};
  }
  const KeloWindowHost* host = *loaded;
  loadedHost = host;
  if (closeBeforeOpen) return {};

  const std::string profile = files::join(config.dataDir, kProfileFolder);
  if (Status st = files::makeDirs(profile); !st) logLine(st.errorText());
  KeloWindowSpec spec{};
  spec.url = config.url.c_str();
  spec.profileDir = profile.c_str();
  spec.title = kWindowTitle;
  spec.wmClass = kDesktopWindowClass;
  spec.iconPNG = config.iconPNG.empty() ? nullptr : reinterpret_cast<const unsigned char*>(config.iconPNG.data());
  spec.iconSize = config.iconPNG.size();
  spec.mockMediaDevices = config.mockMediaDevices;
  spec.compositing = gpuCompositing;

  WindowSession session(host, config.watchPage);
  const KeloWindowHooks hooks = session.hooks();
  char error[512] = "";
  switch (host->open(&spec, &hooks, error, sizeof error)) {
    case KELO_OPEN_CLOSED:
      return {};
    case KELO_OPEN_UNAVAILABLE:
      return {true, error};
    case KELO_OPEN_NO_ENGINE:
      logLine(error);
      dialog(DialogKind::error, texts::kEngineMissingCaption, texts::kEngineMissingText);
      return {false, texts::kEngineStartFailed};
    default:
      return {false, error};
  }
}

void closeDesktop() {
  closeBeforeOpen = true;
  if (const KeloWindowHost* h = loadedHost.load()) h->close();
}

DesktopState desktopStatus() {
  const KeloWindowHost* h = loadedHost.load();
  if (!h) return {};
  int exists = 0, visible = 0;
  h->status(&exists, &visible);
  return {exists != 0, visible != 0};
}

bool desktopWindowAction(std::string_view action) {
  int code = 0;
  if (action == "minimize") {
    code = KELO_ACTION_MINIMIZE;
  } else if (action == "maximize") {
    code = KELO_ACTION_MAXIMIZE;
  } else if (action == "close") {
    code = KELO_ACTION_CLOSE;
  } else if (action == "drag") {
    code = KELO_ACTION_DRAG;
  } else {
    return false;
  }
  const KeloWindowHost* h = loadedHost.load();
  return h && h->action(code) != 0;
}

void showExisting() {
  if (!hasDisplay()) return;
  if (auto loaded = loadHost()) (*loaded)->showExisting(kDesktopWindowClass);
}

}  // namespace kelo::platform
