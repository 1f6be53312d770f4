#pragma once
// The video engine (ffmpeg and ffprobe) that the clips worker renders with:
// finding a usable one, and otherwise downloading the published build,
// checking its digest, unpacking only the programs, verifying them by running
// them and swapping them into place so a working engine is never replaced by
// a broken one.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/context.h"
#include "support/result.h"

namespace kelo {

inline constexpr const char* kMediaVersionFolder = "ffmpeg-9.0.2";
inline constexpr const char* kMediaArchivePath = "/ffmpeg/builds/packages/ffmpeg-9.0.2-essentials_build.zip";
inline constexpr size_t kMediaDownloadLimit = 200u << 20;
inline constexpr size_t kMediaEntryLimit = 300u << 20;
inline constexpr size_t kMediaArchiveLimit = 600u << 20;

// Where the archive comes from and the digest it must have; settings
// KELO_MEDIA_BASE_URL and KELO_MEDIA_SHA256 override the published ones.
struct MediaSource {
  std::string url;     // the archive's full address
  std::string sha256;  // 64 lower-case hexadecimal digits
};
Result<MediaSource> mediaSource();

// KELO/Media under the user's local data folder.
std::string mediaRoot();
// The included engine's bin folder when its ffmpeg exists, else the
// downloaded engine's (whether or not it exists yet).
std::string mediaBin();

struct MediaPaths {
  std::string ffmpeg, ffprobe;
  bool found = false;
};
// The pair in mediaBin when both are files, else the pair on the search path.
MediaPaths mediaPaths();

// Runs both programs and checks that ffmpeg can render captions and encode
// H.264.
Status verifyMedia(const Context& ctx, const std::string& ffmpeg, const std::string& ffprobe);

// The SHA-256 of a file's bytes in lower-case hexadecimal.
Result<std::string> fileSHA(const std::string& path);

// The archive entry's place in the unpacking folder ("bin/ffmpeg",
// "bin/ffprobe", "LICENSE", "README.txt"), "" for an entry that is skipped,
// or nothing when the path is refused.
std::optional<std::string> mediaArchiveTarget(std::string_view entryName);

// Unpacks the engine's programs and notices from a zip archive into folder
// (created owner-only), refusing unsafe paths, links, duplicates and entries
// beyond the size limits, then writes the provenance note.
Status extractMediaArchive(const std::string& archive, const std::string& folder, const MediaSource& source);

// Makes sure a verified engine is in place, downloading it when needed;
// progress receives one line per phase.
Status ensureMediaTools(const Context& ctx, const std::function<void(const std::string&)>& progress);

// Starts the video engine job unless a setup job is running.
void startMediaSetup();

}  // namespace kelo
