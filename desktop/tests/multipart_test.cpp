// The multipart form reader and writer.
#include <gtest/gtest.h>

#include "support/multipart.h"

using namespace kelo;

namespace {

// "name|filename-or-*|type|body" for each part, or "error".
std::vector<std::string> describe(std::string_view body, std::string_view boundary = "XyZ") {
  auto parts = multipart::parse(body, boundary);
  if (!parts) return {"error"};
  std::vector<std::string> out;
  for (const auto& p : *parts) {
    out.push_back(p.name + "|" + p.filename.value_or("*") + "|" + p.contentType + "|" + std::string(p.body));
  }
  return out;
}

}  // namespace

TEST(MultipartTest, FormBoundary) {
  struct Case {
    const char* contentType;
    const char* want;  // nullptr: refused
  };
  const Case cases[] = {
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data;boundary=\"a b:c\"", "a b:c"},
      {"multipart/form-data; charset=utf-8; BOUNDARY=----WebKitFormBoundaryQ1", "----WebKitFormBoundaryQ1"},
      {"multipart/form-data", nullptr},
      {"multipart/form-data; boundary=", nullptr},
      {"multipart/form-data; boundary=\"\"", nullptr},
      {"multipart/form-data; boundary=\"ends \"", nullptr},
      {"multipart/form-data; boundary=a; boundary=b", nullptr},
      {"multipart/mixed; boundary=abc", nullptr},
      {"application/json", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto b = multipart::formBoundary(c.contentType);
    if (c.want) {
      EXPECT_EQ(b.value_or("<none>"), c.want) << c.contentType;
    } else {
      EXPECT_FALSE(b) << c.contentType;
    }
  }
  EXPECT_FALSE(multipart::formBoundary("multipart/form-data; boundary=" + std::string(71, 'a')));
  EXPECT_TRUE(multipart::formBoundary("multipart/form-data; boundary=" + std::string(70, 'a')));
}

TEST(MultipartTest, Parse) {
  const std::string audio =
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"audio\"; filename=\"voice.webm\"\r\n"
      "Content-Type: audio/webm;codecs=opus\r\n"
      "\r\n"
      "\x1a\x45\xdf\xa3\r\n--XyZnot-a-delimiter\r\n\r\n";
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"file and field, binary body with a look-alike delimiter",
       audio + "\r\n--XyZ\r\nContent-Disposition: form-data; name=note\r\n\r\nhi\r\n--XyZ--\r\n",
       {"audio|voice.webm|audio/webm;codecs=opus|\x1a\x45\xdf\xa3\r\n--XyZnot-a-delimiter\r\n\r\n", "note|*||hi"}},
      {"preamble, padding, epilogue, empty body",
       "ignored\r\n--XyZ  \r\ncontent-disposition:form-data;name=\"a\"\r\n\r\n\r\n--XyZ--trailing junk",
       {"a|*||"}},
      {"no parts", "--XyZ--", {}},
      {"quoted name with escape",
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\\\"b\"\r\n\r\nv\r\n--XyZ--",
       {"a\"b|*||v"}},
      {"empty file name is still a file",
       "--XyZ\r\nContent-Disposition: form-data; name=f; filename=\"\"\r\n\r\nv\r\n--XyZ--",
       {"f|||v"}},
      {"no closing delimiter", "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n--XyZ\r\n", {"error"}},
      {"body cut short", "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\nvvvv", {"error"}},
      {"no delimiter at all", "hello", {"error"}},
      {"LF line ends", "--XyZ\nContent-Disposition: form-data; name=a\n\nv\n--XyZ--", {"error"}},
      {"no headers", "--XyZ\r\n\r\nv\r\n--XyZ--", {"error"}},
      {"no Content-Disposition", "--XyZ\r\nContent-Type: text/plain\r\n\r\nv\r\n--XyZ--", {"error"}},
      {"not form-data", "--XyZ\r\nContent-Disposition: attachment; name=a\r\n\r\nv\r\n--XyZ--", {"error"}},
      {"no name", "--XyZ\r\nContent-Disposition: form-data\r\n\r\nv\r\n--XyZ--", {"error"}},
      {"folded header", "--XyZ\r\nContent-Disposition: form-data;\r\n name=a\r\n\r\nv\r\n--XyZ--", {"error"}},
      {"encoded part",
       "--XyZ\r\nContent-Disposition: form-data; name=a\r\nContent-Transfer-Encoding: base64\r\n\r\ndg==\r\n--XyZ--",
       {"error"}},
      {"unterminated quote", "--XyZ\r\nContent-Disposition: form-data; name=\"a\r\n\r\nv\r\n--XyZ--", {"error"}},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.body), c.want) << c.name;

  std::string huge =
      "--XyZ\r\nContent-Disposition: form-data; name=a\r\nX-Pad: " + std::string(multipart::kMaxPartHeaderBytes, 'p') +
      "\r\n\r\nv\r\n--XyZ--";
  EXPECT_EQ(describe(huge), std::vector<std::string>{"error"});
  std::string many;
  for (size_t i = 0; i <= multipart::kMaxParts; ++i)
    many += "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\n\r\n";
  EXPECT_EQ(describe(many + "--XyZ--"), std::vector<std::string>{"error"});
}

TEST(MultipartTest, WriterRoundTrip) {
  multipart::Writer w;
  EXPECT_EQ(w.boundary().size(), 60u);
  EXPECT_NE(multipart::Writer().boundary(), w.boundary());
  const std::string binary("\0\r\n--\xff", 6);
  w.addFile("file", "recording.webm", "application/octet-stream", binary);
  w.addField("model", "gpt-transcribe");
  w.addField("odd\"name", "");
  const std::string body = w.finish();
  auto boundary = multipart::formBoundary(w.contentType());
  ASSERT_TRUE(boundary);
  auto parts = multipart::parse(body, *boundary);
  ASSERT_TRUE(parts) << parts.errorText();
  ASSERT_EQ(parts->size(), 3u);
  EXPECT_EQ((*parts)[0].name, "file");
  EXPECT_EQ((*parts)[0].filename, "recording.webm");
  EXPECT_EQ((*parts)[0].contentType, "application/octet-stream");
  EXPECT_EQ((*parts)[0].body, binary);
  EXPECT_EQ((*parts)[1].body, "gpt-transcribe");
  EXPECT_EQ((*parts)[2].name, "odd%22name");
  EXPECT_EQ(multipart::findFile(*parts, "file"), &(*parts)[0]);
  EXPECT_EQ(multipart::findFile(*parts, "model"), nullptr);  // a field, not a file

  multipart::Writer fixed("B");
  fixed.addField("a", "1");
  EXPECT_EQ(fixed.finish(), "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--B--\r\n");
}
