// The package trailer at the end of the setup program, and finding the
// package in a whole program file by it. Input: the file's bytes.

#include <fstream>

#include "fuzz/fuzz_check.h"
#include "fuzz/scratch.h"
#include "payload.h"

using namespace kelo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto file = fuzz::bytes(data, size);
  // The trailer rules on the file's last bytes, for the file's own size and
  // for the size its first bytes name (a file far larger than the input).
  std::vector<uint64_t> sizes = {size};
  if (size >= 8) {
    uint64_t named = 0;
    for (int i = 7; i >= 0; --i) named = (named << 8) | data[i];
    sizes.push_back(named);
  }
  const auto tail = file.substr(size >= setup::kTrailerSize ? size - setup::kTrailerSize : 0);
  for (const uint64_t fileSize : sizes) {
    const auto trailer = setup::decodeTrailer(tail, fileSize);
    if (!trailer) continue;
    FUZZ_CHECK(setup::encodeTrailer(*trailer) == tail);
    FUZZ_CHECK(trailer->offset > 0 && trailer->length > 0);
    FUZZ_CHECK(trailer->offset <= fileSize - setup::kTrailerSize);
    FUZZ_CHECK(trailer->length == fileSize - setup::kTrailerSize - trailer->offset);
  }

  static const std::string path = (fuzz::Scratch::dir() / "KELO-Setup").string();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(file.data(), static_cast<std::streamsize>(file.size()));
  }
  if (const auto image = setup::SelfImage::open(path)) {
    const auto payload = image->payload();
    FUZZ_CHECK(payload.data() > image->file().data());
    FUZZ_CHECK(payload.data() + payload.size() + setup::kTrailerSize == image->file().data() + image->file().size());
    const auto trailer = setup::decodeTrailer(tail, size);
    FUZZ_CHECK(trailer && trailer->sha256 == setup::sha256(payload));
  }
  return 0;
}
