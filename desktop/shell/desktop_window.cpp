#include "shell/desktop_window.h"

#include <utility>

#include "shell/capture.h"
#include "shell/embedded_files.h"

namespace kelo {

platform::WindowConfig desktopWindow(std::string url, std::string dataDir, std::string capturePath) {
  platform::WindowConfig config;
  config.url = std::move(url);
  config.dataDir = std::move(dataDir);
  config.iconPNG = embeddedFile("icon.png").value_or(std::string_view());
  config.watchPage = captureTo(std::move(capturePath));
  return config;
}

}  // namespace kelo
