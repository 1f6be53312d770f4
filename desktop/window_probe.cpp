// kelo-window-probe [--mock-media] URL DATA_DIR [CAPTURE_PATH]: opens KELO's
// window, with the same web view, settings and capture as the program, on any
// page. The window tests use it to show test pages; it ends when the window
// is closed. --mock-media gives the page a stand-in camera and microphone.

#include <cstdio>
#include <cstring>

#include "platform/window.h"
#include "shell/desktop_window.h"

int main(int argc, char** argv) {
  const bool mock = argc > 1 && std::strcmp(argv[1], "--mock-media") == 0;
  if (mock) {
    --argc;
    ++argv;
  }
  if (argc < 3 || argc > 4) {
    std::fputs("usage: kelo-window-probe [--mock-media] URL DATA_DIR [CAPTURE_PATH]\n", stderr);
    return 2;
  }
  auto config = kelo::desktopWindow(argv[1], argv[2], argc == 4 ? argv[3] : "");
  config.mockMediaDevices = mock;
  const auto outcome = kelo::platform::openDesktop(config);
  if (!outcome.error.empty()) {
    std::fprintf(stderr, "%s\n", outcome.error.c_str());
    return 1;
  }
  return 0;
}
