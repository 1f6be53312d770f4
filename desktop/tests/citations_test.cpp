// Answer text from a finished response: citations, numbering, Sources list.
#include <gtest/gtest.h>

#include "assistant/citations.h"

using namespace kelo;

namespace {

CitationAnnotation cite(std::string url, int64_t start, int64_t end, std::string title = "Page") {
  return {"url_citation", std::move(url), std::move(title), start, end};
}

ResponseEnvelope textResponse(std::string text, std::vector<CitationAnnotation> annotations) {
  ContentPart part{"output_text", std::move(text), "", std::move(annotations)};
  return {"completed", {{part}}};
}

std::string answerOf(const ResponseEnvelope& env) {
  auto r = responseContent(env);
  return withSources(r.text, r.sources);
}

TEST(CitationSource, AcceptsOnlyWebAddresses) {
  struct Case {
    const char* name;
    CitationAnnotation a;
    bool accepted;
    std::string title;
    std::string url = "";  // checked when given
  };
  const std::string longURL = "https://example.com/" + std::string(8192 - 20, 'a');
  ASSERT_EQ(longURL.size(), 8192u);
  const std::vector<Case> cases = {
      {"https", cite("https://example.com/a", 0, 1, "  Title \n"), true, "Title"},
      {"upper-case scheme", cite("HTTP://example.com/", 0, 1), true, "Page"},
      {"ftp", cite("ftp://example.com/f", 0, 1), false, ""},
      {"user and password", cite("https://u:p@example.com/", 0, 1), false, ""},
      {"no host", cite("https:///path", 0, 1), false, ""},
      {"not a URL", cite("example.com", 0, 1), false, ""},
      {"file citation", {"file_citation", "https://example.com/", "t", 0, 1}, false, ""},
      {"8192 bytes", cite(longURL, 0, 1), true, "Page"},
      {"8193 bytes", cite(longURL + "b", 0, 1), false, ""},
      {"empty title takes the host without port", cite("https://example.com:8443/x", 0, 1, " "), true, "example.com"},
      {"line break in the address", cite("https://example.com/a\n# b", 0, 1), false, ""},
      {"tab in the address", cite("https://example.com/a\tb", 0, 1), false, ""},
      {"space in the address", cite("https://example.com/a b?q=c d", 0, 1), true, "Page",
       "https://example.com/a%20b?q=c%20d"},
  };
  for (const auto& c : cases) {
    auto s = citationSource(c.a);
    EXPECT_EQ(s.has_value(), c.accepted) << c.name;
    if (s && c.accepted) {
      EXPECT_EQ(s->title, c.title) << c.name;
      if (!c.url.empty()) {
        EXPECT_EQ(s->url, c.url) << c.name;
      }
    }
  }
}

TEST(CitationSource, LongTitlesAreCutAtWholeCharacters) {
  auto s = citationSource(cite("https://example.com/", 0, 1, std::string(600, 't')));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->title.size(), 500u);
  // 499 ASCII bytes then a two-byte character across the 500-byte cut.
  s = citationSource(cite("https://example.com/", 0, 1, std::string(499, 't') + "\xc3\xa9tail"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->title, std::string(499, 't'));
}

TEST(ResponseContent, RewritesCitationsIntoNumberedLinks) {
  struct Case {
    const char* name;
    ResponseEnvelope env;
    std::string want;
  };
  const std::string link = "([Guide](https://example.com/guide))";
  const std::string text = "See " + link + " now.";
  const int64_t start = 4, end = start + static_cast<int64_t>(link.size());
  const std::vector<Case> cases = {
      {"a cited link in parentheses", textResponse(text, {cite("https://example.com/guide", start, end, "Guide")}),
       "See [1](https://example.com/guide) now.\n\nSources:\n1. [Guide](https://example.com/guide)"},
      {"one URL cited twice keeps one number",
       textResponse("A b C d", {cite("https://a.example/", 0, 1), cite("https://b.example/", 2, 3),
                                cite("https://a.example/", 4, 5)}),
       "[1](https://a.example/) [2](https://b.example/) [1](https://a.example/) d\n\nSources:\n"
       "1. [Page](https://a.example/)\n2. [Page](https://b.example/)"},
      {"end past the text adds a source only", textResponse("short", {cite("https://x.example/", 0, 99)}),
       "short\n\nSources:\n1. [Page](https://x.example/)"},
      {"positions count code points", textResponse("\xc3\xa9 cited", {cite("https://x.example/", 2, 7)}),
       "\xc3\xa9 [1](https://x.example/)\n\nSources:\n1. [Page](https://x.example/)"},
      {"overlapping span further left is skipped",
       textResponse("abcdefgh", {cite("https://x.example/", 0, 5), cite("https://y.example/", 3, 8)}),
       "abc[2](https://y.example/)\n\nSources:\n1. [Page](https://x.example/)\n2. [Page](https://y.example/)"},
      {"brackets in titles and parentheses in URLs",
       textResponse("x", {cite("https://x.example/a_(b)", 0, 1, "[Wiki] page\r\nline")}),
       "[1](https://x.example/a_%28b%29)\n\nSources:\n1. [(Wiki) page  line](https://x.example/a_%28b%29)"},
      {"ignored citations leave no trace", textResponse("plain ", {cite("ftp://x.example/", 0, 2)}), "plain"},
      {"refusal and text in order",
       {"completed",
        {{{"refusal", "", "I can't help with that.", {}}}, {{"output_text", "But here is this.", "", {}}}}},
       "I can't help with that.\nBut here is this."},
  };
  for (const auto& c : cases) EXPECT_EQ(answerOf(c.env), c.want) << c.name;
}

TEST(ResponseEnvelope, DecodesStrictly) {
  auto good = parseJson(R"({"status":"completed","output":[{"type":"reasoning"},
      {"type":"message","content":[{"type":"output_text","text":"hi","annotations":[]}]}]})");
  auto env = decodeEnvelope(*good);
  ASSERT_TRUE(env);
  EXPECT_EQ(responseContent(*env).text, "hi");
  for (const char* bad : {R"([])", R"({"output":{}})", R"({"output":[{"content":"text"}]})"}) {
    EXPECT_FALSE(decodeEnvelope(*parseJson(bad))) << bad;
  }
  // A malformed citation is dropped; the answer and the other citations stay.
  auto odd = parseJson(R"({"output":[{"content":[{"type":"output_text","text":"ab","annotations":[
      {"type":"url_citation","url":"https://a.example/","title":"A","start_index":"1","end_index":2},
      7, {"type":"url_citation","url":"https://b.example/","title":"B","start_index":1,"end_index":2}]}]}]})");
  env = decodeEnvelope(*odd);
  ASSERT_TRUE(env);
  EXPECT_EQ(answerOf(*env), "a[1](https://b.example/)\n\nSources:\n1. [B](https://b.example/)");
  odd = parseJson(R"({"output":[{"content":[{"type":"output_text","text":"ab","annotations":{"x":1}}]}]})");
  env = decodeEnvelope(*odd);
  ASSERT_TRUE(env);
  EXPECT_EQ(answerOf(*env), "ab");
}

}  // namespace
