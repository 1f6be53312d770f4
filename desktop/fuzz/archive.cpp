// Archive entry rules and extraction: the setup program's package and the
// downloaded video engine. Input: a zip archive; or, when it is not one, entry
// names one per line, for the rules alone.

#include <filesystem>
#include <fstream>
#include <set>

#include "clips/media_engine.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/scratch.h"
#include "payload.h"

using namespace kelo;
namespace fs = std::filesystem;

namespace {

// A destination that stays inside its folder: relative, no "..", no colon.
bool staysInside(const std::string& relative) {
  if (relative.empty() || relative.front() == '/' || relative.find(':') != std::string::npos) return false;
  for (const auto& part : fs::path(relative)) {
    if (part == "..") return false;
  }
  return true;
}

void checkNames(std::string_view names) {
  while (!names.empty()) {
    const auto lf = names.find('\n');
    const std::string_view name = names.substr(0, lf);
    names = lf == std::string_view::npos ? std::string_view() : names.substr(lf + 1);
    for (const bool directory : {false, true}) {
      if (const auto dest = setup::entryDestination(name, directory)) {
        FUZZ_CHECK(staysInside(*dest));
        FUZZ_CHECK(directory || *dest != ".");
      }
    }
    if (const auto target = mediaArchiveTarget(name)) {
      static const std::set<std::string> known = {"", "bin/ffmpeg", "bin/ffprobe", "LICENSE", "README.txt"};
      FUZZ_CHECK(known.contains(*target));
    }
  }
}

bool within(const fs::path& p, const fs::path& folder) {
  const auto rel = p.lexically_relative(folder);
  return !rel.empty() && *rel.begin() != "..";
}

// Under the scratch folder lie the archive, the folders down to the
// extraction folder, and what was extracted into it; nothing else.
void checkNothingEscaped(const fs::path& root, const fs::path& archive, const fs::path& out) {
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    if (p == archive || within(out, p)) continue;
    FUZZ_CHECK(within(p, out));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto input = fuzz::bytes(data, size);
  if (!input.starts_with("PK")) {
    checkNames(input);
    return 0;
  }
  // Extraction happens two folders down, so that an entry climbing out of its
  // folder still lands where it is seen.
  const fs::path root = fuzz::Scratch::dir() / "archive";
  const fs::path out = root / "a" / "b" / "out";
  const fs::path archive = root / "input.zip";
  std::error_code ignored;
  fs::remove_all(root, ignored);
  fs::create_directories(out);
  {
    std::ofstream file(archive, std::ios::binary);
    file.write(input.data(), static_cast<std::streamsize>(input.size()));
  }

  const setup::ReplacePolicy once{1, std::chrono::milliseconds(0)};
  (void)setup::extractProgress(
      input, out.string(), [](int percent, const std::string&) { FUZZ_CHECK(percent >= 10 && percent <= 75); }, once);
  checkNothingEscaped(root, archive, out);

  fs::remove_all(out, ignored);
  const auto engine = extractMediaArchive(archive.string(), out.string());
  checkNothingEscaped(root, archive, out);
  if (engine) {
    FUZZ_CHECK(fs::is_regular_file(out / "bin" / "ffmpeg") && fs::is_regular_file(out / "bin" / "ffprobe"));
  }
  return 0;
}
