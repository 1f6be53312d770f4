#include "shell/capture.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "platform/texts.h"
#include "support/files.h"
#include "support/log.h"

namespace kelo {

namespace {

// An open descriptor, closed once.
class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { close(); }
  int fd() const { return fd_; }
  bool close() {
    if (fd_ < 0) return true;
    const bool ok = ::close(fd_) == 0;
    fd_ = -1;
    return ok;
  }

 private:
  int fd_;
};

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void writeErrorFile(const std::string& target, std::string_view text) {
  if (Status st = files::atomicWrite(target + ".error", text, 0600); !st) logLine(st.errorText());
}

}  // namespace

PageCapture::PageCapture(std::string target, Window window)
    : target_(std::move(target)), window_(std::move(window)) {}

void PageCapture::navigationCompleted() {
  if (target_.empty() || begun_) return;
  window_.restartTimer(kDelay);
}

void PageCapture::timerFired() {
  if (target_.empty() || begun_) return;
  // Exclusive creation: an existing file is never replaced, and a missing
  // folder simply leaves the capture for the next navigation.
  const int fd = ::open(target_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return;
  begun_ = true;
  auto file = std::make_shared<FileHandle>(fd);
  const std::string target = target_;
  const bool requested = window_.snapshot([file, target](std::optional<std::string_view> png) {
    const bool written = png && writeAll(file->fd(), *png);
    if (!file->close() || !written) writeErrorFile(target, platform::texts::kCaptureFailed);
  });
  if (!requested) {
    file->close();
    writeErrorFile(target_, platform::texts::kCaptureStartFailed);
  }
}

}  // namespace kelo
