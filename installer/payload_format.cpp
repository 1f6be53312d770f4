#include "payload_format.h"

#include <openssl/evp.h>

#include "texts.h"

namespace kelo::setup {

namespace {

void putU64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint64_t getU64(std::string_view in) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(in[static_cast<size_t>(i)]);
  return v;
}

}  // namespace

std::string encodeTrailer(const Trailer& t) {
  std::string out(kTrailerMagic);
  putU64(out, t.offset);
  putU64(out, t.length);
  out.append(reinterpret_cast<const char*>(t.sha256.data()), t.sha256.size());
  return out;
}

Result<Trailer> decodeTrailer(std::string_view tail, uint64_t fileSize) {
  const Error damaged{texts::kDamagedPayload};
  if (tail.size() != kTrailerSize || fileSize < kTrailerSize) return damaged;
  if (tail.substr(0, kTrailerMagic.size()) != kTrailerMagic) return damaged;
  Trailer t;
  t.offset = getU64(tail.substr(8, 8));
  t.length = getU64(tail.substr(16, 8));
  for (size_t i = 0; i < t.sha256.size(); ++i) t.sha256[i] = static_cast<unsigned char>(tail[24 + i]);
  // The payload ends exactly where the trailer begins and leaves room for the
  // program before it.
  const uint64_t end = fileSize - kTrailerSize;
  if (t.length == 0 || t.offset == 0 || t.offset > end || t.length != end - t.offset) return damaged;
  return t;
}

std::array<unsigned char, 32> sha256(std::string_view bytes) {
  std::array<unsigned char, 32> out{};
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

}  // namespace kelo::setup
