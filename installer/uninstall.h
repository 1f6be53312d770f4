#pragma once
// Removal: the running clips worker is stopped, registration and launchers go
// at once, the clips worker's data is kept aside, and the install folder is
// deleted by a detached script once this program has exited.

#include <string>

#include "support/result.h"

namespace kelo::setup {

// The text of the script that deletes the folder named by KELO_REMOVE.
std::string cleanupScript();

// Stops the installation's clips worker first (nothing is removed when it
// cannot be stopped), then removes; returns once the final deletion has been
// started, with the folder that keeps the clips worker's data ("" when there
// was none).
Result<std::string> uninstall();

}  // namespace kelo::setup
