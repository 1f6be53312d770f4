// Citations: a finished response's texts with their web citations turned
// into numbered links and a numbered "Sources:" list. Input: the response as
// JSON.

#include "assistant/citations.h"
#include "fuzz/fuzz_check.h"
#include "support/url.h"
#include "support/utf8.h"

using namespace kelo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto value = parseJson(fuzz::bytes(data, size));
  if (!value) return 0;
  const auto envelope = decodeEnvelope(*value);
  if (!envelope) return 0;
  for (const auto& item : envelope->output) {
    for (const auto& part : item) {
      for (const auto& a : part.annotations) {
        const auto source = citationSource(a);
        if (!source) continue;
        const auto url = parseUrl(source->url);
        FUZZ_CHECK(url && (url->scheme == "http" || url->scheme == "https") && !url->host.empty());
        FUZZ_CHECK(!url->hasUserinfo);
        FUZZ_CHECK(source->url.find_first_of(" \r\n\t") == std::string::npos);
        FUZZ_CHECK(!source->title.empty() && source->title.size() <= kMaxSourceTitleBytes);
        FUZZ_CHECK(utf8::valid(source->title));
      }
    }
  }
  const auto content = responseContent(*envelope);
  FUZZ_CHECK(utf8::valid(content.text));
  const std::string answer = withSources(content.text, content.sources);
  FUZZ_CHECK(utf8::valid(answer));
  FUZZ_CHECK(answer.starts_with(content.text));
  // Each source is listed once, on a line of its own.
  for (size_t i = 0; i < content.sources.size(); ++i) {
    for (size_t j = i + 1; j < content.sources.size(); ++j)
      FUZZ_CHECK(content.sources[i].url != content.sources[j].url);
  }
  if (!content.sources.empty() && !content.text.empty()) {
    const auto list = answer.substr(content.text.size());
    FUZZ_CHECK(static_cast<size_t>(std::count(list.begin(), list.end(), '\n')) == content.sources.size() + 2);
  }
  return 0;
}
