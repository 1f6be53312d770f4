#pragma once
// The user's folders. An environment variable counts only when it holds an
// absolute path.

#include <string>

namespace kelo::platform {

std::string homeDir();
// $XDG_CONFIG_HOME, else ~/.config (the roaming application data).
std::string configHome();
// $XDG_DATA_HOME, else ~/.local/share (the local application data).
std::string dataHome();
// $XDG_RUNTIME_DIR, else $XDG_CACHE_HOME, else ~/.cache, else /tmp.
std::string tempDir();
// XDG_DESKTOP_DIR from ~/.config/user-dirs.dirs, else ~/Desktop.
std::string desktopDir();
// The folder that holds the running program file.
std::string programDir();

}  // namespace kelo::platform
