#pragma once
// The system's cryptographic random source.

#include <cstddef>
#include <optional>
#include <string>

namespace kelo::random {

// n random bytes; nothing when the source fails.
std::optional<std::string> bytes(size_t n);
// n random bytes written as 2n lowercase hexadecimal digits.
std::optional<std::string> hex(size_t n);
// n random decimal digits.
std::string digits(size_t n);

std::string toHex(std::string_view bytes);

// 32 random bytes as 64 lowercase hexadecimal digits: session tokens and
// record identifiers. Ends the program at once when the random source fails.
std::string token();

}  // namespace kelo::random
