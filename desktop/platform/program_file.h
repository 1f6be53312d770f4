#pragma once
// A program file that this program writes and later starts, held open from
// its creation to its start, so that the file started is exactly the one
// written and checked: nobody can swap it in between.

#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.h"

namespace kelo {
class ChildProcess;
}

namespace kelo::platform {

class ProgramFile {
 public:
  // Creates path new: never over an existing file or through a link, and
  // readable by its owner only.
  static Result<ProgramFile> create(const std::string& path);

  ProgramFile(ProgramFile&& o) noexcept;
  ProgramFile& operator=(ProgramFile&& o) noexcept;
  ProgramFile(const ProgramFile&) = delete;
  ProgramFile& operator=(const ProgramFile&) = delete;
  // Lets go of the file, which stays where it is.
  ~ProgramFile();

  const std::string& path() const { return path_; }

  Status write(std::string_view bytes);
  // Ends the writing: the file becomes runnable by its owner only, and stays
  // held for the start.
  Status seal();
  // Gives the file its final name; the hold goes with it.
  Status rename(const std::string& target);
  // Deletes the file.
  void remove();

 private:
  friend class kelo::ChildProcess;  // starts the held file
  ProgramFile() = default;
  void closeAll();

  std::string path_;
  std::intptr_t writing_ = -1;  // open for writing until sealed
  std::intptr_t held_ = -1;     // open for reading from seal() on
};

}  // namespace kelo::platform
