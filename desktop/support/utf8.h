#pragma once
// UTF-8 helpers: code points, Unicode white space, cutting at whole characters.

#include <string>
#include <string_view>

namespace kelo::utf8 {

// One decoded character and how many bytes it took. A malformed sequence
// decodes as U+FFFD taking one byte.
struct Decoded {
  char32_t cp;
  size_t size;
};
Decoded decodeOne(std::string_view s, size_t pos);

bool valid(std::string_view s);
std::u32string decode(std::string_view s);
void append(std::string& out, char32_t cp);
std::string encode(std::u32string_view cps);
size_t count(std::string_view s);

// Unicode white space (the White_Space property).
bool isSpace(char32_t cp);
std::string trimSpace(std::string_view s);

// The longest prefix of at most maxBytes bytes that ends on a whole character.
std::string cutBytes(std::string_view s, size_t maxBytes);

// Replaces every malformed sequence with U+FFFD.
std::string sanitize(std::string_view s);

}  // namespace kelo::utf8
