// Program files on Linux: the file is created with O_EXCL, reopened read-only
// through /proc/self/fd before its write descriptor closes, and started
// through that read-only descriptor.

#include "platform/program_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "support/files.h"

namespace kelo::platform {

// Builds a program file in two phases: bytes go in through writing_, then seal() gives that
// descriptor up and keeps a read-only one in held_. A descriptor of -1 means closed, which is how
// write() and seal() refuse a sealed file and how moved-from objects close nothing. path_ follows
// a successful rename(), so later messages and remove() use the new name.
Result<ProgramFile> ProgramFile::create(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error{files::sysError("create " + path, errno)};
  ProgramFile f;
  f.path_ = path;
  f.writing_ = fd;
  return f;
}

ProgramFile::ProgramFile(ProgramFile&& o) noexcept
    : path_(std::move(o.path_)), writing_(std::exchange(o.writing_, -1)), held_(std::exchange(o.held_, -1)) {}

ProgramFile& ProgramFile::operator=(ProgramFile&& o) noexcept {
  if (this != &o) {
    // The descriptors held so far would leak if they were overwritten unclosed.
    closeAll();
    path_ = std::move(o.path_);
    writing_ = std::exchange(o.writing_, -1);
    held_ = std::exchange(o.held_, -1);
  }
  return *this;
}

ProgramFile::~ProgramFile() { closeAll(); }

void ProgramFile::closeAll() {
  if (writing_ >= 0) ::close(static_cast<int>(writing_));
  if (held_ >= 0) ::close(static_cast<int>(held_));
  writing_ = held_ = -1;
}

Status ProgramFile::write(std::string_view bytes) {
  if (writing_ < 0) return Error{"write " + path_ + ": the file is closed"};
  // The kernel may take fewer bytes than offered: if 4 of 10 are taken, the loop offers the other
  // 6.
  while (!bytes.empty()) {
    const ssize_t n = ::write(static_cast<int>(writing_), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{files::sysError("write " + path_, errno)};
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status ProgramFile::seal() {
  if (writing_ < 0) return Error{"seal " + path_ + ": the file is closed"};
  // Taken out of writing_ first, so closeAll() cannot close the same number again after the close
  // below.
  const int fd = static_cast<int>(std::exchange(writing_, -1));
  // The file is started later through a read-only descriptor of this very
  // file, never by its name.
  held_ = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
  // Saved at once, since fchmod and close may overwrite errno.
  const int heldErr = errno;
  Status st;
  if (::fchmod(fd, 0700) != 0) st = Error{files::sysError("chmod " + path_, errno)};
  // The close runs even after a failed chmod; the first error is the one reported. Linux refuses
  // to execute a file still open for writing.
  if (::close(fd) != 0 && st) st = Error{files::sysError("close " + path_, errno)};
  if (held_ < 0 && st) st = Error{files::sysError("open " + path_, heldErr)};
  return st;
}

Status ProgramFile::rename(const std::string& target) {
  if (::rename(path_.c_str(), target.c_str()) != 0) return Error{files::sysError("rename " + path_, errno)};
  path_ = target;
  return {};
}

void ProgramFile::remove() { ::unlink(path_.c_str()); }

}  // namespace kelo::platform
