#pragma once
// Web addresses: parsing, loopback hosts and the rule for the base address of
// an outside service (https, or plain http only for a loopback host).

#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace kelo {

struct Url {
  std::string scheme;    // lower case
  std::string userinfo;  // without the "@"
  bool hasUserinfo = false;
  std::string host;   // without brackets for IPv6 literals; lower case
  std::string port;   // digits, or empty
  std::string path;   // as written (still percent-encoded)
  std::string query;  // without the "?"
  bool hasQuery = false;
  std::string fragment;  // without the "#"
  bool hasFragment = false;

  // host[:port], with brackets around an IPv6 literal.
  std::string authority() const;
  std::string str() const;
};

// Parses an absolute address "scheme://authority[path][?query][#fragment]".
std::optional<Url> parseUrl(std::string_view text);

// "localhost", an address in 127.0.0.0/8 or ::1.
bool isLoopbackHost(std::string_view host);

// Checks a configured base address of an outside service and returns it
// without a trailing slash. Plain http is accepted only for loopback hosts.
Result<std::string> serviceBase(std::string_view value);

// The setting's value when the variable is set, else the production default;
// the result is checked by serviceBase.
Result<std::string> serviceBaseFromEnv(const char* variable, std::string_view fallback);

std::string percentDecode(std::string_view s);
// Encodes everything but unreserved characters (for query values).
std::string percentEncode(std::string_view s);

// Whether a Host header value is a host name or address with an optional
// port of 1 to 5 digits up to 65535: no user information, no path, nothing
// else. An empty value passes (it names no host).
bool validHostHeader(std::string_view value);

// Splits "host:port" or "[v6]:port"; false when there is no port part.
bool splitHostPort(std::string_view hostport, std::string& host, std::string& port);

}  // namespace kelo
