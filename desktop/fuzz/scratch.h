#pragma once
// A scratch folder for fuzz targets that work on files: made once per
// process under the temporary folder and removed with everything in it when
// the process ends.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace kelo::fuzz {

class Scratch {
 public:
  static const std::filesystem::path& dir() {
    static Scratch scratch;
    return scratch.path_;
  }

 private:
  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelo-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::filesystem::path path_;
};

}  // namespace kelo::fuzz
