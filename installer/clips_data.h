#pragma once
// The clips worker inside the install folder: its data (clips, queue, vault,
// settings) kept outside the folder while KELO is removed and brought back by
// the next installation, and the worker itself stopped before its folder
// goes.

#include <string>

#include "support/context.h"
#include "support/result.h"

namespace kelo::setup {

// The clips worker's data inside the install folder moved to a fresh folder
// in dataDir (the product's data folder): "Clips", else "Clips-2",
// "Clips-3"… Returns the folder used, or "" when there was nothing to keep.
Result<std::string> preserveClipsData(const std::string& installDir, const std::string& dataDir);

// When the install folder's clips worker has no data yet, moves the data of
// the newest kept folder in dataDir back into it (by rename, else by copying
// first), owner-only, and removes the emptied folder. Returns the folder the
// data came from, or "" when nothing was moved.
Result<std::string> restoreClipsData(const std::string& installDir, const std::string& dataDir);

// Whether a process working in folder runs from the install folder (a folder
// deleted since still counts by its former path).
bool runsFromInstall(const std::string& folder, const std::string& installDir);

// Stops the clips worker listening on the worker address when it runs from
// the install folder, with every check of the studio's own stop (identity,
// same user, exact command line, no upload in progress). Success means no
// worker of this installation runs any more; a worker from elsewhere is left
// alone.
Status stopInstalledWorker(const Context& ctx, const std::string& installDir);

// Whether the clips worker of the install folder reports a clip being made;
// false when none runs or it cannot tell.
bool installedWorkerMakingClip(const Context& ctx, const std::string& installDir);

}  // namespace kelo::setup
