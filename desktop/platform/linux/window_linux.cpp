// The window host is not part of this build yet: KELO serves without a window.
#include "../window.h"

namespace kelo::platform {

OpenOutcome openDesktop(const WindowConfig&) {
  return {true, "The KELO window is not available in this build."};
}

void closeDesktop() {}

DesktopState desktopStatus() { return {}; }

bool desktopWindowAction(std::string_view) { return false; }

void showExisting() {}

}  // namespace kelo::platform
