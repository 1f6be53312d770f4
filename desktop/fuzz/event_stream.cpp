// OpenAI's streamed answer, read line by line as the exchange hands it over,
// through the events the page gets to the final answer with its sources.
// Input: the response body.

#include <optional>

#include "assistant/agent_loop.h"
#include "assistant/citations.h"
#include "fuzz/fuzz_check.h"
#include "support/utf8.h"

using namespace kelo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest = fuzz::bytes(data, size);
  // Lines end at a line feed, a carriage return before it is dropped, and a
  // last line without one still counts (as the HTTP client reads them).
  auto next = [&]() -> Result<std::optional<std::string>> {
    if (rest.empty()) return std::optional<std::string>();
    const auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > kMaxStreamLineBytes) return Error{"line too long"};
    return std::optional<std::string>(std::string(line));
  };
  size_t events = 0;
  auto emit = [&](std::string_view type, std::string_view text) {
    FUZZ_CHECK(type == "delta" || type == "status");
    FUZZ_CHECK(utf8::valid(text));
    ++events;
    return true;
  };
  const auto end = consumeAgentStream(next, emit);
  if (!end) {
    FUZZ_CHECK(!end.errorText().empty());
    return 0;
  }
  if (!end->completed) return 0;
  // The answer is built from the completed response as the stream route does.
  const auto plain = parseJson(dumpCompact(end->response));
  FUZZ_CHECK(plain);
  const auto envelope = decodeEnvelope(*plain);
  if (!envelope) return 0;
  const auto content = responseContent(*envelope);
  FUZZ_CHECK(utf8::valid(withSources(content.text, content.sources)));
  return 0;
}
