#pragma once
// One line per unexpected error on standard error. Never pass a key, token
// or other secret here.

#include <string_view>

namespace kelo {

void logLine(std::string_view text);

}  // namespace kelo
