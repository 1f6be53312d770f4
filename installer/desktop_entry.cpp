#include "desktop_entry.h"

#include "support/files.h"
#include "support/utf8.h"

namespace kelo::setup {

Result<std::string> entryString(std::string_view value) {
  if (!utf8::valid(value)) return Error{"The path " + std::string(value) + " is not valid UTF-8 text."};
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          return Error{"The path " + std::string(value) + " holds control characters that a launcher cannot hold."};
        }
        out += c;
    }
  }
  return out;
}

Result<std::string> execLine(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& arg : argv) {
    if (!line.empty()) line += ' ';
    line += '"';
    for (char c : arg) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') {
        line += '\\';
        line += c;
      } else if (c == '%') {
        line += "%%";
      } else {
        line += c;
      }
    }
    line += '"';
  }
  return entryString(line);
}

Result<std::string> desktopEntry(const Launcher& l) {
  std::vector<std::string> argv{l.target};
  argv.insert(argv.end(), l.args.begin(), l.args.end());
  auto exec = execLine(argv);
  if (!exec) return exec.error();
  auto path = entryString(files::dirName(l.target));
  if (!path) return path.error();
  auto icon = entryString(l.icon);
  if (!icon) return icon.error();
  auto name = entryString(l.name);
  if (!name) return name.error();
  auto comment = entryString(l.description);
  if (!comment) return comment.error();

  std::string out = "[Desktop Entry]\nType=Application\nVersion=1.4\n";
  out += "Name=" + *name + "\n";
  out += "Comment=" + *comment + "\n";
  out += "Exec=" + *exec + "\n";
  out += "Path=" + *path + "\n";
  out += "Icon=" + *icon + "\n";
  out += "Terminal=false\n";
  if (!l.categories.empty()) out += "Categories=" + l.categories + "\n";
  if (!l.wmClass.empty()) out += "StartupWMClass=" + l.wmClass + "\n";
  return out;
}

}  // namespace kelo::setup
