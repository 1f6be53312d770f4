#include "shell/capture.h"

#include "platform/texts.h"
#include "support/files.h"
#include "support/log.h"

namespace kelo {

namespace {

void writeErrorFile(const std::string& target, std::string_view text) {
  if (Status st = files::atomicWrite(target + ".error", text, 0600); !st) logLine(st.errorText());
}

}  // namespace

PageCapture::PageCapture(std::string target, Window window) : target_(std::move(target)), window_(std::move(window)) {}

std::function<platform::PageWatcher(platform::PageView)> captureTo(std::string target) {
  if (target.empty()) return {};
  return [target = std::move(target)](platform::PageView view) {
    auto capture = std::make_shared<PageCapture>(target, std::move(view));
    return platform::PageWatcher{[capture] { capture->navigationCompleted(); }, [capture] { capture->timerFired(); }};
  };
}

void PageCapture::navigationCompleted() {
  if (target_.empty() || begun_) return;
  window_.restartTimer(kDelay);
}

void PageCapture::timerFired() {
  if (target_.empty() || begun_) return;
  // Exclusive creation: an existing file is never replaced, and a missing
  // folder simply leaves the capture for the next navigation.
  auto created = files::NewFile::create(target_);
  if (!created) return;
  begun_ = true;
  auto file = std::make_shared<files::NewFile>(std::move(*created));
  const std::string target = target_;
  const bool requested = window_.snapshot([file, target](std::optional<std::string_view> png) {
    const bool written = png && file->write(*png).ok();
    if (!file->close() || !written) writeErrorFile(target, platform::texts::kCaptureFailed);
  });
  if (!requested) {
    (void)file->close();
    writeErrorFile(target_, platform::texts::kCaptureStartFailed);
  }
}

}  // namespace kelo
