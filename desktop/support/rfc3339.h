#pragma once
// Points in time as RFC 3339 text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelo {

// A point in time: seconds and nanoseconds since 1970-01-01T00:00:00Z.
struct Timestamp {
  int64_t seconds = 0;
  int32_t nanos = 0;

  static Timestamp now();
  // The unset time, 0001-01-01T00:00:00Z.
  static Timestamp zero();
  bool isZero() const { return *this == zero(); }

  Timestamp plusSeconds(int64_t s) const { return {seconds + s, nanos}; }
  friend auto operator<=>(const Timestamp&, const Timestamp&) = default;
};

namespace rfc3339 {

// Accepts "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)".
std::optional<Timestamp> parse(std::string_view text);

enum class Fraction {
  None,     // whole seconds
  Trimmed,  // up to nanoseconds, trailing zeros dropped
};

// offsetSeconds 0 is written as "Z".
std::string format(Timestamp t, Fraction fraction = Fraction::Trimmed, int offsetSeconds = 0);

// This machine's UTC offset at that time, in seconds.
int localOffset(Timestamp t);

}  // namespace rfc3339
}  // namespace kelo
