// KELO Setup: installs, updates and removes KELO for the current user.
//   (no switch)      the setup window
//   --auto-update    the setup window installs by itself and opens KELO
//   --preview        the setup window plays every screen, changing nothing
//   --uninstall      asks, then removes KELO
#include <gdk/gdk.h>
#include <glib.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "clips_data.h"
#include "dialog.h"
#include "install.h"
#include "platform/window_classes.h"
#include "setup_window.h"
#include "texts.h"
#include "uninstall.h"

using namespace kelo::setup;

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  // The window class that window managers and tests know the window by.
  g_set_prgname(kelo::kSetupWindowClass);
  gdk_set_program_class(kelo::kSetupWindowClass);

  bool uninstallFlag = false, autoUpdate = false, preview = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--uninstall") == 0) uninstallFlag = true;
    if (std::strcmp(argv[i], "--auto-update") == 0) autoUpdate = true;
    if (std::strcmp(argv[i], "--preview") == 0) preview = true;
  }

  if (preview || !uninstallFlag) {
    auto code = runSetup(autoUpdate, preview);
    if (!code) {
      dialog(texts::kSetupCaption, code.errorText(), DialogType::Error);
      return 1;
    }
    return *code;
  }

  std::string question = texts::kRemoveQuestion;
  if (installedWorkerMakingClip(kelo::Context().withTimeout(std::chrono::seconds(5)), appDir())) {
    question += std::string(" ") + texts::kClipBeingMade;
  }
  if (dialog(texts::kRemoveCaption, question, DialogType::Question) != DialogAnswer::Yes) return 0;
  if (auto kept = uninstall(); !kept) {
    dialog(texts::kUninstallCaption, kept.errorText(), DialogType::Error);
  } else if (kept->empty()) {
    dialog(texts::kRemovedCaption, texts::kRemoved, DialogType::Information);
  } else {
    dialog(texts::kRemovedCaption,
           std::string(texts::kRemoved) + " " + fmt::format(fmt::runtime(texts::kClipsKept), *kept),
           DialogType::Information);
  }
  return 0;
}
