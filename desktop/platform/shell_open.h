#pragma once
// Handing a web address to the desktop's own opener (the default browser).

#include <string>

#include "support/result.h"

namespace kelo::platform {

// Opens a checked address. Fails with texts::kOpenLinkFailed when the opener
// cannot be started or reports a failure; an opener still running after a
// few seconds has started the browser and counts as success.
Status openExternal(const std::string& address);

}  // namespace kelo::platform
