#pragma once
// The native window that shows the interface. Only the window thread touches
// the window; other threads reach it through these calls, which never block.

#include <string>
#include <string_view>

namespace kelo::platform {

struct WindowConfig {
  std::string url;          // the page to show
  std::string dataDir;      // the program's data directory (web view profile)
  std::string capturePath;  // KELO_CAPTURE_PATH, or empty
  // A stand-in camera and microphone instead of the machine's (window tests).
  bool mockMediaDevices = false;
};

struct OpenOutcome {
  // No window can be shown here (no window module, no display); the caller
  // goes on without one. error says why.
  bool unavailable = false;
  std::string error;
};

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
