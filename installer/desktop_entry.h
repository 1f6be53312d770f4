#pragma once
// Desktop Entry files: the launchers in the applications menu and on the
// Desktop.

#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace kelo::setup {

// One value of type string: backslash, line feed, tab and carriage return
// written as escapes. Fails for other control characters and for text that is
// not UTF-8, which a Desktop Entry cannot hold.
Result<std::string> entryString(std::string_view value);

// The Exec value for a program and its arguments: each one in double quotes
// with `"`, "`", `$` and `\` escaped inside, `%` doubled, and the whole line
// then escaped as a string value.
Result<std::string> execLine(const std::vector<std::string>& argv);

struct Launcher {
  std::string name;         // Name
  std::string description;  // Comment
  std::string target;       // the program, an absolute path
  std::vector<std::string> args;
  std::string icon;        // an absolute path
  std::string wmClass;     // StartupWMClass, or empty
  std::string categories;  // such as "AudioVideo;Video;"
};

// The whole file. The working folder is the target's folder.
Result<std::string> desktopEntry(const Launcher& launcher);

}  // namespace kelo::setup
