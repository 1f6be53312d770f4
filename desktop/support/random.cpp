#include "support/random.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

namespace kelo::random {

std::optional<std::string> bytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return std::nullopt;
  }
  return out;
}

std::string toHex(std::string_view b) {
  static const char* alphabet = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (unsigned char c : b) {
    out.push_back(alphabet[c >> 4]);
    out.push_back(alphabet[c & 0x0F]);
  }
  return out;
}

std::optional<std::string> hex(size_t n) {
  auto b = bytes(n);
  if (!b) return std::nullopt;
  return toHex(*b);
}

std::string token() {
  auto token = hex(32);
  if (!token) {
    std::fputs("KELO: the system's random source failed; KELO cannot start.\n", stderr);
    std::_Exit(1);
  }
  return *token;
}

std::string digits(size_t n) {
  std::string out;
  auto b = bytes(n).value_or(std::string(n, '\0'));
  for (unsigned char c : b) out.push_back(static_cast<char>('0' + c % 10));
  return out;
}

}  // namespace kelo::random
