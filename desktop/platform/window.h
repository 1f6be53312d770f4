#pragma once
// The native window that shows the interface. Only the window thread touches
// the window; other threads reach it through these calls, which never block.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kelo::platform {

// What the window offers whoever watches its page; called on the window
// thread.
struct PageView {
  // Starts the page timer, or starts it again from zero when it runs.
  std::function<void(std::chrono::milliseconds)> restartTimer;
  // Asks the web view for a PNG of the page; false when the request could
  // not be made. done runs later with the picture, or nothing when taking it
  // failed.
  using Done = std::function<void(std::optional<std::string_view> png)>;
  std::function<bool(Done done)> snapshot;
};

// What the window tells the watcher of its page, on the window thread.
struct PageWatcher {
  std::function<void()> navigated;   // a navigation completed
  std::function<void()> timerFired;  // the page timer fired
};

struct WindowConfig {
  std::string url;      // the page to show
  std::string dataDir;  // the program's data directory (web view profile)
  // A stand-in camera and microphone instead of the machine's (window tests).
  bool mockMediaDevices = false;
  std::string_view iconPNG;  // the window's icon; empty for none
  // Called once the window exists, on the window thread, to set up the
  // watcher of its page; empty when nothing watches.
  std::function<PageWatcher(PageView)> watchPage;
};

struct OpenOutcome {
  // No window can be shown here (no window module, no display); the caller
  // goes on without one. error says why.
  bool unavailable = false;
  std::string error;
};

// Chooses how the window's web engine draws (the KELO_GPU setting, and
// whether the machine's OpenGL is only a software renderer) and prepares the
// process for it. It may change the process environment, so it is called
// before any other thread starts; openDesktop calls it when nobody did.
void prepareDesktop();

// Creates the window at config.url and runs its loop on the calling thread
// until the window is gone.
OpenOutcome openDesktop(const WindowConfig& config);
// Asks the window to close; never waits.
void closeDesktop();

struct DesktopState {
  bool nativeWindow = false;
  bool visible = false;
};
DesktopState desktopStatus();

// "minimize", "maximize", "close" or "drag"; false when unknown or when no
// window exists.
bool desktopWindowAction(std::string_view action);

// Restores and raises the window of a KELO that is already running, if any.
void showExisting();

}  // namespace kelo::platform
