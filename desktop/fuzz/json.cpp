// The one JSON parse entry for request bodies and stored files. Input: the text.

#include "support/json.h"
#include "fuzz/fuzz_check.h"

using namespace kelo;

namespace {

size_t depthOf(const Json& v) {
  size_t deepest = 0;
  if (v.is_array() || v.is_object()) {
    for (const auto& item : v) deepest = std::max(deepest, depthOf(item));
    return deepest + 1;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = fuzz::bytes(data, size);
  const auto value = parseJson(text);
  const auto ordered = parseOrderedJson(text);
  FUZZ_CHECK(value.has_value() == ordered.has_value());
  if (!value) return 0;
  FUZZ_CHECK(depthOf(*value) <= kMaxJsonDepth);
  // What the program writes, it reads back as the same value.
  const auto compact = parseJson(dumpCompact(*value));
  FUZZ_CHECK(compact && *compact == *value);
  const auto indented = parseOrderedJson(dumpIndented(*ordered));
  FUZZ_CHECK(indented && *indented == *ordered);
  return 0;
}
