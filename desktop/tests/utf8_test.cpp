#include <gtest/gtest.h>

#include "support/utf8.h"

using namespace kelo;

TEST(Utf8, TrimSpaceUsesUnicodeWhiteSpace) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  gpt-5-mini  ", "gpt-5-mini"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\u00a0\u2003inner space\u3000\u2029", "inner space"},
      {"\u200b zero-width is not space", "\u200b zero-width is not space"},
      {"", ""},
      {" \u0085 ", ""},
      {"\xff bad byte ", "\xff bad byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::trimSpace(c.in), c.out) << c.in;
}

TEST(Utf8, CutBytesNeverSplitsACharacter) {
  const std::string s = "ab\u00e9\u20ac\U0001F600";  // 2 + 2 + 3 + 4 bytes
  EXPECT_EQ(utf8::cutBytes(s, 100), s);
  EXPECT_EQ(utf8::cutBytes(s, 3), "ab");
  EXPECT_EQ(utf8::cutBytes(s, 4), "ab\u00e9");
  EXPECT_EQ(utf8::cutBytes(s, 6), "ab\u00e9");
  EXPECT_EQ(utf8::cutBytes(s, 10), "ab\u00e9\u20ac");
  EXPECT_TRUE(utf8::valid(utf8::cutBytes(s, 8)));
}

TEST(Utf8, CountsAndValidatesCodePoints) {
  EXPECT_EQ(utf8::count("a\u00e9\U0001F600"), 3u);
  EXPECT_TRUE(utf8::valid("plain \u20ac"));
  for (std::string bad : {"\xc0\xaf", "\xed\xa0\x80", "\xe2\x82", "\xf5\x80\x80\x80", "\x80"}) {
    EXPECT_FALSE(utf8::valid(bad));
    EXPECT_TRUE(utf8::valid(utf8::sanitize(bad)));
  }
  EXPECT_EQ(utf8::decode("a\U0001F600"), std::u32string(U"a\U0001F600"));
  EXPECT_EQ(utf8::encode(U"\u00e9\U0001F600"), "\u00e9\U0001F600");
}
