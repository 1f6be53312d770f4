#include <gtest/gtest.h>

#include "shell/apikey.h"

using namespace kelo;

namespace {

// A well-formed secret key of exactly n bytes (never a real one).
std::string key(size_t n = 51) {
  std::string k(kSecretKeyPrefix);
  for (size_t i = 0; k.size() < n; ++i) k.push_back("abcdefghijKLMNOPQRST0123456789_-"[i % 32]);
  return k;
}

std::string nested(const std::string& inner, int pairs) {
  std::string out = inner;
  for (int i = 0; i < pairs; ++i) out = "\"" + out + "\"";
  return out;
}

}  // namespace

TEST(NormalizeAPIKey, Table) {
  const std::string k = key();
  const std::string incomplete =
      "Paste the complete OpenAI secret key, starting with sk-. Use the secret value from OpenAI\u2019s API keys "
      "page, rather than its name, ID or a shortened preview.";
  const std::string masked =
      "This is a shortened or hidden key. Copy the complete secret key from OpenAI when it is created; the masked "
      "key in the key list cannot connect KELO.";
  struct Case {
    std::string name, pasted, key, error;
  } cases[] = {
      {"nothing pasted", "", "", ""},
      {"only white space", " \t\u3000\n", "", ""},
      {"bare key", k, k, ""},
      {"white space around", "\n  " + k + "\t ", k, ""},
      {"shell export line with double quotes", "export OPENAI_API_KEY=\"" + k + "\"", k, ""},
      {"assignment with spaces and single quotes", "OPENAI_API_KEY=  '" + k + "' ", k, ""},
      {"bearer in upper case", "BEARER " + k, k, ""},
      {"bearer after export, over two rounds", "export Bearer " + k, k, ""},
      {"curly double quotes", "\u201C" + k + "\u201D", k, ""},
      {"curly single quotes with inner space", "\u2018 " + k + " \u2019", k, ""},
      {"back-ticks", "`" + k + "`", k, ""},
      {"four nested quote pairs", nested(k, 4), k, ""},
      {"five nested quote pairs", nested(k, 5), "", incomplete},
      {"mismatched quotes stay", "\"" + k + "'", "", incomplete},
      {"export in upper case is not unwrapped", "EXPORT " + k, "", incomplete},
      {"zero-width space inside", k.substr(0, 10) + "\u200B" + k.substr(10), k, ""},
      {"byte order mark and word joiner", "\uFEFF" + k + "\u2060", k, ""},
      {"ordinary space inside", k.substr(0, 10) + " " + k.substr(10), "", incomplete},
      {"no-break space inside", k.substr(0, 10) + "\u00A0" + k.substr(10), "", incomplete},
      {"NUL inside", k.substr(0, 10) + std::string(1, '\0') + k.substr(10), "", incomplete},
      {"masked with an ellipsis character", "sk-abc\u2026wxyz", "", masked},
      {"masked with three dots", k.substr(0, 8) + "..." + k.substr(30), "", masked},
      {"masked with stars", "sk-********************wxyz", "", masked},
      {"masked with bullets", "sk-\u2022\u2022\u2022\u2022wxyz0123456789", "", masked},
      {"another prefix", "pk-" + k.substr(3), "", incomplete},
      {"the word Bearer alone", "Bearer ", "", incomplete},
      {"19 bytes", key(19), "", incomplete},
      {"20 bytes", key(20), key(20), ""},
      {"8192 bytes", key(8192), key(8192), ""},
      {"8193 bytes", key(8193), "", incomplete},
      {"invalid UTF-8 inside", k.substr(0, 10) + "\xff" + k.substr(10), "", incomplete},
      {"a lone continuation byte at the end", k + "\x80", "", incomplete},
      // Removing the zero-width space would join the bytes around it into a
      // new zero-width space, or into a control character.
      {"broken sequence around a zero-width space", "sk-pr\xE2\x80\u200B\x8B" + k.substr(5), "", incomplete},
      {"broken sequence joined into a control byte", "sk-pr\xC0\u200B\x8E" + k.substr(5), "", incomplete},
  };
  for (const auto& c : cases) {
    auto got = normalizeAPIKey(c.pasted);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.errorText();
      EXPECT_EQ(*got, c.key) << c.name;
      // A cleaned key, cleaned again, stays as it is.
      const auto again = normalizeAPIKey(*got);
      ASSERT_TRUE(again) << c.name;
      EXPECT_EQ(*again, *got) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.errorText(), c.error) << c.name;
    }
  }
}
