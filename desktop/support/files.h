#pragma once
// Reading and atomically writing the program's files.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "support/json.h"
#include "support/result.h"

namespace kelo::files {

struct ReadResult {
  enum class Kind { Ok, Missing, Failed };
  Kind kind = Kind::Failed;
  std::string data;
  std::string error;  // for Failed: what went wrong
  bool ok() const { return kind == Kind::Ok; }
  bool missing() const { return kind == Kind::Missing; }
};

// Reads a whole file; Missing when it does not exist.
ReadResult read(const std::string& path);

// Creates a folder and its missing parents, new ones for the owner only.
Status makeDirs(const std::string& path);

// Writes bytes so that readers see either the old file or the new one, never
// a part: an owner-only temporary file ".kelo-<digits>.tmp" in the same
// folder, flushed to disk, closed and renamed over the target. After any
// failure the target is unchanged and no temporary file is left behind.
Status atomicWrite(const std::string& path, std::string_view bytes, unsigned mode = 0600);

// Removes what atomicWrite left in dir when the program ended during a write:
// regular files of this user named ".kelo-<digits>.tmp" last changed before
// `before`. Anything else, and whatever cannot be removed, stays. Returns how
// many were removed.
size_t removeStaleTemporaries(const std::string& dir, std::chrono::system_clock::time_point before);

// atomicWrite of a JSON value, two-space indented, no line break at the end.
Status atomicJSON(const std::string& path, const Json& value);
Status atomicJSON(const std::string& path, const OrderedJson& value);

std::string join(std::string_view dir, std::string_view name);
std::string dirName(std::string_view path);

bool isFile(const std::string& path);
bool isDir(const std::string& path);

// Creates the folder owner-only (and its missing parents, as makeDirs does)
// and accepts it only as a real folder of this user; rights that others have
// on it are removed. Errors: "<dir> is not a folder of this user." or the
// system's reason.
Status makeOwnFolder(const std::string& dir);

// A new folder in dir named prefix and six random letters, owner-only.
Result<std::string> makeUniqueFolder(const std::string& dir, std::string_view prefix);

// Reads a file piece by piece, handing each piece to take.
Status readPieces(const std::string& path, const std::function<void(std::string_view)>& take);

// A file this program creates: never over an existing file or through a
// link. It is written in pieces and closed once; the destructor closes it
// without a word when close() was not called.
class NewFile {
 public:
  // Errors: "create <path>: <reason>".
  static Result<NewFile> create(const std::string& path, unsigned mode = 0600);
  // An owner-only file in dir named prefix, six random letters and suffix.
  // Errors: "create temporary file in <dir>: <reason>".
  static Result<NewFile> createUnique(const std::string& dir, std::string_view prefix, std::string_view suffix);

  NewFile(NewFile&& o) noexcept;
  NewFile& operator=(NewFile&& o) noexcept;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile();

  const std::string& path() const { return path_; }
  // Errors: "write <path>: <reason>".
  Status write(std::string_view bytes);
  // Errors: "close: <reason>".
  Status close();

 private:
  NewFile() = default;
  std::string path_;
  std::intptr_t handle_ = -1;
};

// "what: reason" from errno, or from an error code of the standard library.
std::string sysError(std::string_view what, int err);
std::string sysError(std::string_view what, const std::error_code& ec);

}  // namespace kelo::files
