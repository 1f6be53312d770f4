#pragma once
// Reading and atomically writing the program's files.

#include <string>
#include <string_view>
#include <sys/types.h>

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
Status atomicWrite(const std::string& path, std::string_view bytes, mode_t mode = 0600);

// atomicWrite of a JSON value, two-space indented, no line break at the end.
Status atomicJSON(const std::string& path, const Json& value);
Status atomicJSON(const std::string& path, const OrderedJson& value);

std::string join(std::string_view dir, std::string_view name);
std::string dirName(std::string_view path);

bool isFile(const std::string& path);
bool isDir(const std::string& path);

// "what: reason" from errno.
std::string sysError(std::string_view what, int err);

}  // namespace kelo::files
