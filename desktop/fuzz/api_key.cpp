// Cleaning a pasted API key. Input: the pasted text.

#include "fuzz/fuzz_check.h"
#include "shell/apikey.h"
#include "support/utf8.h"

using namespace kelo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto key = normalizeAPIKey(fuzz::bytes(data, size));
  if (!key) {
    FUZZ_CHECK(!key.errorText().empty());
    return 0;
  }
  if (key->empty()) return 0;
  FUZZ_CHECK(key->starts_with(kSecretKeyPrefix));
  FUZZ_CHECK(key->size() >= 20 && key->size() <= 8192);
  FUZZ_CHECK(utf8::valid(*key));
  for (char32_t cp : utf8::decode(*key)) {
    FUZZ_CHECK(cp != 0 && !utf8::isSpace(cp));
    FUZZ_CHECK(cp != 0x200B && cp != 0x200C && cp != 0x200D && cp != 0x2060 && cp != 0xFEFF);
  }
  // A cleaned key, cleaned again, stays as it is.
  const auto again = normalizeAPIKey(*key);
  FUZZ_CHECK(again && *again == *key);
  return 0;
}
