#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>
#include <climits>
#include <cstdlib>

#include "support/files.h"

namespace kelo::platform {

namespace {
std::string absoluteEnv(const char* name) {
  const char* v = std::getenv(name);
  return v && v[0] == '/' ? std::string(v) : std::string();
}
}  // namespace

std::string homeDir() {
  if (auto h = absoluteEnv("HOME"); !h.empty()) return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') return pw->pw_dir;
  return {};
}

std::string configHome() {
  if (auto v = absoluteEnv("XDG_CONFIG_HOME"); !v.empty()) return v;
  const std::string home = homeDir();
  return home.empty() ? std::string() : home + "/.config";
}

std::string dataHome() {
  if (auto v = absoluteEnv("XDG_DATA_HOME"); !v.empty()) return v;
  const std::string home = homeDir();
  return home.empty() ? std::string() : home + "/.local/share";
}

std::string tempDir() {
  if (auto v = absoluteEnv("XDG_RUNTIME_DIR"); !v.empty()) return v;
  if (auto v = absoluteEnv("XDG_CACHE_HOME"); !v.empty()) return v;
  const std::string home = homeDir();
  return home.empty() ? std::string("/tmp") : home + "/.cache";
}

std::string desktopDir() {
  const std::string home = homeDir();
  const auto dirs = files::read(configHome() + "/user-dirs.dirs");
  if (dirs.ok()) {
    std::string_view rest = dirs.data;
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      constexpr std::string_view key = "XDG_DESKTOP_DIR=";
      if (line.substr(0, key.size()) != key) continue;
      std::string_view value = line.substr(key.size());
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      std::string out;
      if (value.substr(0, 5) == "$HOME") {
        out = home + std::string(value.substr(5));
      } else if (!value.empty() && value[0] == '/') {
        out = std::string(value);
      }
      if (!out.empty()) return out;
    }
  }
  return home.empty() ? std::string() : home + "/Desktop";
}

std::string programDir() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  return files::dirName(std::string_view(buf, static_cast<size_t>(n)));
}

}  // namespace kelo::platform
