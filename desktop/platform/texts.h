#pragma once
// User-facing texts that name the platform, kept together so that another
// platform's build can carry its own words.

namespace kelo::platform::texts {

// The web engine named in /api/status.
inline constexpr const char* kWebEngine = "WebKitGTK";

// Secret protection: the layer's own failure (followed by the reason), and
// what the user sees when saving or removing the key fails.
inline constexpr const char* kCredentialFailure = "Linux credential encryption failed: ";
inline constexpr const char* kCouldNotEncryptKey = "Linux could not encrypt this key.";
inline constexpr const char* kCouldNotRemoveKey =
    "Could not remove the saved key. Check this Linux account's access.";

}  // namespace kelo::platform::texts
