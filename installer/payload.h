#pragma once
// The package inside the setup program: finding and checking it in the
// program's own file, the rules for its entry names, and laying it into the
// install folder.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "payload_format.h"
#include "support/result.h"

namespace kelo::setup {

// Takes a whole percentage (0–100) and a status text.
using Reporter = std::function<void(int percent, const std::string& status)>;

// A file mapped read-only into memory for as long as the object lives.
class MappedFile {
 public:
  static Result<MappedFile> open(const std::string& path);
  MappedFile(MappedFile&& o) noexcept;
  MappedFile& operator=(MappedFile&& o) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

 private:
  MappedFile() = default;
  void* data_ = nullptr;
  size_t size_ = 0;
};

// The setup program's own file with its payload located and its digest
// checked.
class SelfImage {
 public:
  // path: the program file; /proc/self/exe is the running program.
  static Result<SelfImage> open(const std::string& path = "/proc/self/exe");

  std::string_view file() const { return map_.bytes(); }
  std::string_view payload() const { return payload_; }

 private:
  explicit SelfImage(MappedFile map) : map_(std::move(map)) {}
  MappedFile map_;
  std::string_view payload_;
};

// Lexically cleans a relative or absolute path with "/" separators: removes
// "." elements and duplicate separators and resolves ".." against the
// element before it. "" becomes ".".
std::string cleanPath(std::string_view path);

// The cleaned name under which a payload entry is written, or nothing when it
// may not be written: a name that, with "\" read as a separator too, is
// absolute, holds a colon, is "..", starts with "../", or names no file.
std::optional<std::string> entryDestination(std::string_view name, bool isDirectory);

struct ReplacePolicy {
  int tries = 35;
  std::chrono::milliseconds wait{500};
};

// Moves `fresh` over `dest`: each try renames it into place and, when that
// fails because an empty folder is in the way, removes that folder and renames
// again; a failed try waits before the next (also after the last). A file at
// dest is never removed, and a missing `fresh` fails at once. Fails with the
// "could not replace" message.
Status replaceWith(const std::string& fresh, const std::string& dest, const ReplacePolicy& policy);

// Lays every entry of a zip archive (held in memory) into dir (created once
// the archive opens), each file through a temporary name of its own, reporting
// 10 + 65·(i+1)/N after each file entry. An unsafe entry ends the work with
// "invalid installer payload" before anything is written for it.
Status extractProgress(std::string_view zipBytes, const std::string& dir, const Reporter& report,
                       const ReplacePolicy& policy = {});

}  // namespace kelo::setup
