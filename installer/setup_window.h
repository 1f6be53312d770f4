#pragma once
// The setup window: one small, fixed-size, dark window painted with cairo and
// Pango, with a primary and a secondary button, that runs the installation
// on a background thread and shows each step.

#include <string_view>

#include "support/result.h"

namespace kelo::setup {

// Builds the window and runs its loop until the window is gone; returns the
// process exit code: 0, or 1 when the last installation attempt failed.
// autoMode installs without a click and opens KELO when done; preview plays
// every screen without changing anything.
Result<int> runSetup(bool autoMode, bool preview);

// The icon the window shows, as SVG text.
std::string_view setupIconSvg();

}  // namespace kelo::setup
