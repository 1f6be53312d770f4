#pragma once
// The program's window: the page, its icon and the page capture.

#include <string>

#include "platform/window.h"

namespace kelo {

// The window of the program at url, with its icon and the page capture to
// capturePath (KELO_CAPTURE_PATH; empty for none).
platform::WindowConfig desktopWindow(std::string url, std::string dataDir, std::string capturePath);

}  // namespace kelo
