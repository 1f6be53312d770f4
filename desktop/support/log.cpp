#include "support/log.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "support/rfc3339.h"

namespace kelo {

void logLine(std::string_view text) {
  std::string line = rfc3339::format(Timestamp::now(), rfc3339::Fraction::None) + " KELO: ";
  for (char c : text) line.push_back(c == '\n' || c == '\r' ? ' ' : c);
  line.push_back('\n');
  // One write per line so that lines from several threads never interleave.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace kelo
