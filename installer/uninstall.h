#pragma once
// Removal: registration and launchers go at once; the install folder is
// deleted by a detached script once this program has exited.

#include <string>

#include "support/result.h"

namespace kelo::setup {

// The clips worker's data inside the install folder (its clips, queue and
// vault) moved to a fresh folder under productDataDir(): "Clips", else
// "Clips-2", "Clips-3"… Returns the folder used, or "" when there was
// nothing to keep.
Result<std::string> preserveClipsData(const std::string& installDir);

// The text of the script that deletes the folder named by KELO_REMOVE.
std::string cleanupScript();

// Returns once the final deletion has been started.
Status uninstall();

}  // namespace kelo::setup
