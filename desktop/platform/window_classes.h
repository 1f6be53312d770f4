#pragma once
// The class names of KELO's windows (WM_CLASS on X11). The desktop entries
// name them so that the desktop ties a window to its launcher, and a second
// start finds the running window by its class.

namespace kelo {

inline constexpr const char* kDesktopWindowClass = "KELO.Desktop.Window";
inline constexpr const char* kSetupWindowClass = "KELO.Setup.Window";

}  // namespace kelo
