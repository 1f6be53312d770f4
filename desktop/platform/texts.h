#pragma once
// User-facing texts that name the platform, kept together so that another
// platform's build can carry its own words.

namespace kelo::platform::texts {

// The web engine named in /api/status.
inline constexpr const char* kWebEngine = "WebKitGTK";

}  // namespace kelo::platform::texts
