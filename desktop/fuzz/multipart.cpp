// The multipart form reader. Input: the request's Content-Type on the first
// line, the body after it.

#include "support/multipart.h"
#include "fuzz/fuzz_check.h"

using namespace kelo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [contentType, body] = fuzz::splitAt(fuzz::bytes(data, size), "\n");
  if (contentType.ends_with('\r')) contentType.remove_suffix(1);
  const auto boundary = multipart::formBoundary(contentType);
  if (!boundary) return 0;
  FUZZ_CHECK(!boundary->empty() && boundary->size() <= 70);
  const auto parts = multipart::parse(body, *boundary);
  if (!parts) return 0;
  FUZZ_CHECK(parts->size() <= multipart::kMaxParts);
  for (const auto& p : *parts) {
    FUZZ_CHECK(p.body.data() >= body.data() && p.body.data() + p.body.size() <= body.data() + body.size());
  }

  // Written again, the form reads back the same. Names that only a writer
  // percent-encoding quotes and line breaks (as browsers do) could send, or
  // with backslashes (read as escapes), are left out.
  auto plain = [](std::string_view s) { return s.find_first_of("\"\r\n\\") == std::string_view::npos; };
  multipart::Writer writer;
  std::vector<const multipart::Part*> written;
  for (const auto& p : *parts) {
    if (!plain(p.name) || (p.filename && !plain(*p.filename)) ||
        p.contentType.find_first_of("\r\n") != std::string::npos) {
      continue;
    }
    if (p.filename) {
      writer.addFile(p.name, *p.filename, p.contentType, p.body);
    } else {
      writer.addField(p.name, p.body);
    }
    written.push_back(&p);
  }
  const std::string again = writer.finish();
  const auto reread = multipart::parse(again, writer.boundary());
  FUZZ_CHECK(reread);
  FUZZ_CHECK(reread->size() == written.size());
  for (size_t i = 0; i < written.size(); ++i) {
    const auto& a = *written[i];
    const auto& b = (*reread)[i];
    FUZZ_CHECK(a.name == b.name && a.filename == b.filename && a.body == b.body);
    if (a.filename) FUZZ_CHECK(a.contentType == b.contentType);
  }
  FUZZ_CHECK(multipart::formBoundary(writer.contentType()) == writer.boundary());
  return 0;
}
