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
inline constexpr const char* kCouldNotRemoveKey = "Could not remove the saved key. Check this Linux account's access.";

// The message box shown when the window's web engine cannot be loaded.
inline constexpr const char* kEngineMissingCaption = "KELO needs a Linux component";
inline constexpr const char* kEngineMissingText =
    "KELO needs the WebKitGTK runtime. Install the WebKitGTK runtime (libwebkit2gtk-4.1) "
    "from your distribution, then reopen KELO.";
// The window's error when its web engine cannot be started.
inline constexpr const char* kEngineStartFailed = "WebKitGTK could not start";

// Page capture failures, written to the capture target plus ".error".
inline constexpr const char* kCaptureStartFailed = "WebKitGTK capture could not start";
inline constexpr const char* kCaptureFailed = "WebKitGTK capture failed";

// Opening a web link failed; {} is the opener's exit code.
inline constexpr const char* kOpenLinkFailed = "Linux could not open the web link ({})";

// The operating system, as named in messages about it.
inline constexpr const char* kOsName = "Linux";
// The manual setup script of the clips worker in the installation folder.
inline constexpr const char* kClipsSetupScript = "setup-clips.sh";

}  // namespace kelo::platform::texts
