#pragma once
// Page capture to a file: with KELO_CAPTURE_PATH set, the window saves one PNG
// of the page 2.5 seconds after the last completed navigation, once per run.
// Everything here runs on the window thread.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/window.h"

namespace kelo {

class PageCapture {
 public:
  static constexpr std::chrono::milliseconds kDelay{2500};

  // What the capture needs from the window: its timer and its snapshots.
  using Window = platform::PageView;

  // target: the capture file, empty when capture is off.
  PageCapture(std::string target, Window window);

  // A navigation completed: (re)start the timer unless capture is off or done.
  void navigationCompleted();
  // The timer fired: create the target (never replacing a file) and capture
  // into it. A target that cannot be created leaves capture waiting for the
  // next navigation; failures after that leave a ".error" file beside it.
  void timerFired();

  bool begun() const { return begun_; }

 private:
  std::string target_;
  Window window_;
  bool begun_ = false;
};

// The window's page watcher that captures to target; nothing watches when
// target is empty.
std::function<platform::PageWatcher(platform::PageView)> captureTo(std::string target);

}  // namespace kelo
