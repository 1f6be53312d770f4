// Address rules: parsing, service base addresses, external links and the Host
// header. Input: the text of an address or header value.

#include "support/url.h"
#include "fuzz/fuzz_check.h"
#include "shell/links.h"

using namespace kelo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = fuzz::bytes(data, size);

  if (const auto url = parseUrl(text)) {
    // Written out and parsed again, an address stays the same.
    const auto again = parseUrl(url->str());
    FUZZ_CHECK(again);
    FUZZ_CHECK(again->str() == url->str());
    FUZZ_CHECK(again->scheme == url->scheme && again->host == url->host && again->port == url->port &&
               again->userinfo == url->userinfo && again->path == url->path && again->query == url->query);
  }

  if (const auto base = serviceBase(text)) {
    const auto url = parseUrl(*base);
    FUZZ_CHECK(url);
    FUZZ_CHECK(url->scheme == "https" || (url->scheme == "http" && isLoopbackHost(url->host)));
    FUZZ_CHECK(!url->hasUserinfo && !url->host.empty());
    const auto again = serviceBase(*base);
    FUZZ_CHECK(again && *again == *base);
  }

  if (const auto link = externalURL(text)) {
    const auto url = parseUrl(*link);
    FUZZ_CHECK(url);
    FUZZ_CHECK(url->scheme == "http" || url->scheme == "https");
    FUZZ_CHECK(!isLoopbackHost(url->host));
    const auto again = externalURL(*link);
    FUZZ_CHECK(again && *again == *link);
  }

  if (validHostHeader(text)) {
    FUZZ_CHECK(text.find_first_of("@/?# \t\r\n") == std::string_view::npos);
    std::string host, port;
    if (splitHostPort(text, host, port)) FUZZ_CHECK(!port.empty() && port.size() <= 5);
  }

  FUZZ_CHECK(percentDecode(percentEncode(text)) == text);
  return 0;
}
