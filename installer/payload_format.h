#pragma once
// The package travels appended to the setup program: the program's own bytes,
// then the payload zip, then a fixed trailer that says where the zip lies and
// what its SHA-256 digest is.
//
//   trailer (56 bytes, at the very end of the file):
//     magic "KELOPAY1" · offset (u64, little endian) · length (u64, little
//     endian) · SHA-256 of the payload (32 bytes)

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.h"

namespace kelo::setup {

inline constexpr std::string_view kTrailerMagic = "KELOPAY1";
inline constexpr size_t kTrailerSize = 56;

struct Trailer {
  uint64_t offset = 0;
  uint64_t length = 0;
  std::array<unsigned char, 32> sha256{};
};

std::string encodeTrailer(const Trailer& t);

// Reads the trailer at the end of a file of fileSize bytes whose last
// kTrailerSize bytes are `tail`, and checks that the payload lies whole
// between the program and the trailer. The digest is checked by the caller.
Result<Trailer> decodeTrailer(std::string_view tail, uint64_t fileSize);

std::array<unsigned char, 32> sha256(std::string_view bytes);

}  // namespace kelo::setup
