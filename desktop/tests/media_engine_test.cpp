#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "clips/media_engine.h"

using namespace kelo;
namespace fs = std::filesystem;

TEST(MediaEngine, ArchiveEntriesMapToFixedNames) {
  struct Case {
    std::string entry;
    std::optional<std::string> want;  // nothing: refused
  } cases[] = {
      {"ffmpeg-9.0.2-essentials_build/bin/ffmpeg", "bin/ffmpeg"},
      {"ffmpeg-9.0.2-essentials_build\\bin\\ffprobe", "bin/ffprobe"},
      {"a/b/./c//bin/ffmpeg", "bin/ffmpeg"},
      {"a/x/../bin/ffprobe", "bin/ffprobe"},
      {"bin/ffmpeg", ""},  // no folder before bin
      {"a/bin/ffmpeg.exe", ""},
      {"a/bin/FFMPEG", ""},
      {"a/LICENSE", "LICENSE"},
      {"LICENSE", "LICENSE"},
      {"a/doc/README.txt", "README.txt"},
      {"a/LICENSE.txt", ""},
      {"a/doc/ffmpeg.html", ""},
      {"a/", ""},
      {"../a/bin/ffmpeg", std::nullopt},
      {"a/../../bin/ffmpeg", std::nullopt},
      {"..", std::nullopt},
      {"a/..\\..\\x", std::nullopt},
      {"/a/bin/ffmpeg", std::nullopt},
      {"\\a\\bin\\ffmpeg", std::nullopt},
      {"C:/a/bin/ffmpeg", std::nullopt},
      {"a/b:c/README.txt", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mediaArchiveTarget(c.entry), c.want) << c.entry;
}

TEST(MediaEngine, VerifyRunsTheProgramsAndChecksTheirFeatures) {
  std::string t = (fs::temp_directory_path() / "kelo-media-XXXXXX").string();
  const fs::path dir = ::mkdtemp(t.data());
  auto tool = [&](const std::string& name, const std::string& body) {
    const fs::path p = dir / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0700);
    return p.string();
  };
  const std::string probe = tool("ffprobe", "exit 0");
  int made = 0;
  auto ffmpeg = [&](const std::string& filters, const std::string& encoders, int versionExit = 0) {
    return tool("ffmpeg-" + std::to_string(++made),
                "case \"$*\" in\n"
                "-version) exit " +
                    std::to_string(versionExit) +
                    ";;\n"
                    "*-filters) echo ' ... " +
                    filters +
                    " ...';;\n"
                    "*-encoders) echo ' V..... " +
                    encoders +
                    "';;\n"
                    "esac");
  };
  const std::string cannotStart = "The video engine could not start. Choose Repair video tools and try again.";
  struct Case {
    std::string ffmpeg, ffprobe, want;
  } cases[] = {
      {ffmpeg("subtitles", "libx264"), probe, ""},
      {ffmpeg("subtitles", "libx265 h264_nvenc"), probe, "This video engine cannot encode the required MP4 format."},
      {ffmpeg("drawtext", "libx264"), probe, "This video engine cannot render captions."},
      {ffmpeg("subtitles", "libx264", 1), probe, cannotStart},
      {ffmpeg("subtitles", "libx264"), (dir / "missing").string(), cannotStart},
  };
  for (const auto& c : cases) {
    const Status st = verifyMedia(Context(), c.ffmpeg, c.ffprobe);
    EXPECT_EQ(st.ok() ? "" : st.errorText(), c.want) << c.ffmpeg;
  }
  fs::remove_all(dir);
}
