#pragma once
// Every text the setup program shows, in one place, so that another
// platform's build can carry its own words.

namespace kelo::setup::texts {

// Product values of the registration file.
inline constexpr const char* kDisplayName = "KELO";
inline constexpr const char* kPublisher = "KELO Open Beta";

// Shortcuts.
inline constexpr const char* kAppDescription = "KELO Creator Studio";
inline constexpr const char* kUninstallName = "Uninstall KELO";
inline constexpr const char* kUninstallDescription = "Remove KELO";

// Installation progress.
inline constexpr const char* kPreparing = "Preparing KELO for this Linux account…";
inline constexpr const char* kInstallingFiles = "Installing your workspace…";
inline constexpr const char* kPreparingRuntime = "Preparing the WebKitGTK runtime…";
inline constexpr const char* kAddingShortcuts = "Adding Desktop and Start Menu shortcuts…";
inline constexpr const char* kFinishing = "Finishing your installation…";

// Installation failures.
inline constexpr const char* kInvalidPayload = "invalid installer payload";
inline constexpr const char* kDamagedPayload = "the installer payload is damaged; download KELO Setup again";
inline constexpr const char* kAnotherSetup = "Another KELO setup is running. Wait for it to finish, then try again.";
inline constexpr const char* kCouldNotReplace = "could not replace {}; close KELO and retry";
inline constexpr const char* kCouldNotRegister = "could not register KELO in Installed Apps: {}";
// {} the kept folder, {} the reason.
inline constexpr const char* kClipsNotRestored =
    "Your earlier KELO Clips data could not be moved back from {}, where it stays: {}";
inline constexpr const char* kRuntimeMissing =
    "WebKitGTK runtime could not finish installing. Check internet access, then run KELO Setup again. "
    "The video tools are already included.";

// Command line and removal.
inline constexpr const char* kSetupCaption = "KELO Setup";
inline constexpr const char* kRemoveCaption = "Remove KELO?";
inline constexpr const char* kRemoveQuestion =
    "Uninstall KELO from this Linux account? Your saved OpenAI key and conversations will stay under your "
    "user profile.";
// Added to kRemoveQuestion while the clips worker is making a clip.
inline constexpr const char* kClipBeingMade = "A clip is being made. Removing KELO now stops it.";
inline constexpr const char* kUninstallCaption = "KELO Uninstall";
inline constexpr const char* kRemovedCaption = "KELO";
inline constexpr const char* kRemoved = "KELO has been scheduled for removal. Your personal data is preserved.";
inline constexpr const char* kClipsNotMoved =
    "Your KELO Clips data could not be moved out of the KELO folder, so the folder was kept: {}";
// Added to kRemoved when the clips worker's data was kept; {} is its folder.
inline constexpr const char* kClipsKept = "Your clips, queue and accounts from KELO Clips were kept in {}.";
// Removal refused because the running clips worker could not be stopped; {}
// is the reason.
inline constexpr const char* kWorkerNotStopped = "KELO was not removed because KELO Clips could not be stopped: {}";

// Setup window.
inline constexpr const char* kWindowTitle = "KELO Setup";
inline constexpr const char* kIconMissing = "KELO setup icon is missing from this build";
inline constexpr const char* kWindowFailed = "could not create setup window: {}";
inline constexpr const char* kOpenFailed = "could not open KELO setup";
inline constexpr const char* kControlsFailed = "could not create setup controls";

inline constexpr const char* kStatusReady = "Ready when you are.";
inline constexpr const char* kStatusPreview = "Previewing setup progress…";
inline constexpr const char* kStatusFailed = "Setup could not finish.";
inline constexpr const char* kStatusDone = "Installed successfully.";

inline constexpr const char* kProductName = "KELO";
inline constexpr const char* kTagline = "PERSONAL ASSISTANT  /  ";
inline constexpr const char* kAccountLabel = "YOUR LINUX ACCOUNT";
inline constexpr const char* kPreviewLine = "SETUP PREVIEW · No files or settings will be changed";
inline constexpr const char* kInfoLine = "Desktop + Start Menu shortcuts · KELO Clips included";
// The information line when the last installation's clips data came back.
inline constexpr const char* kClipsRestored =
    "Your clips, queue and accounts from your last installation are back in KELO Clips.";
inline constexpr const char* kFooter = "Your saved key, conversations and projects stay in your profile.";

inline constexpr const char* kHeadingReady = "Your next idea starts here.";
inline constexpr const char* kSubReady = "A focused workspace for AI, projects and your creative work.";
inline constexpr const char* kHeadingWorking = "Making room for what’s next.";
inline constexpr const char* kSubWorking = "Setting up KELO. This window will show you each step.";
inline constexpr const char* kHeadingDone = "Welcome to KELO.";
inline constexpr const char* kSubDone = "Your workspace is ready. Open it and start building.";
inline constexpr const char* kHeadingError = "One more step to finish.";
inline constexpr const char* kSubError = "Setup needs your attention. Close KELO, then try again.";

inline constexpr const char* kButtonInstall = "Install KELO";
inline constexpr const char* kButtonInstalling = "Installing…";
inline constexpr const char* kButtonOpen = "Open KELO";
inline constexpr const char* kButtonClosePreview = "Close preview";
inline constexpr const char* kButtonTryAgain = "Try again";
inline constexpr const char* kButtonCancel = "Cancel";
inline constexpr const char* kButtonClose = "Close";

inline constexpr const char* kOpenCaption = "Open KELO";
inline constexpr const char* kOpenManually = "KELO is installed. Open it from the Desktop or Start Menu shortcut.";

}  // namespace kelo::setup::texts
