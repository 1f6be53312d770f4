// External links: the check that keeps local addresses inside KELO, the hand-
// over to the desktop's opener, and POST /api/open-external.

#include "shell/links.h"

#include <boost/asio/ip/address_v6.hpp>

#include <cctype>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/shell_open.h"
#include "shell/handlers.h"
#include "shell/reply.h"
#include "support/log.h"
#include "support/url.h"

namespace kelo {

namespace {

constexpr size_t kMaxLinkBytes = 16384;
constexpr const char* kInvalidLink = "Invalid link.";
constexpr const char* kNotWebLink = "Only web links can open outside KELO.";
constexpr const char* kLocalLink = "Local application links stay inside KELO.";

bool isDigits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = base == 16  ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                    : base == 8 ? (c >= '0' && c <= '7')
                                : (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// One part of an IPv4 address as browsers read it: decimal, 0x-prefixed
// hexadecimal or 0-prefixed octal.
std::optional<uint64_t> ipv4Part(std::string_view part) {
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    base = 16;
    if (part.empty()) return 0;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    base = 8;
  }
  if (!isDigits(part, base) || part.size() > 12) return std::nullopt;
  return std::stoull(std::string(part), nullptr, base);
}

// The host as an IPv4 address, read the way a browser reads it: one to four
// parts, the last filling the remaining bytes ("127.1", "2130706433",
// "0x7f.0.0.1" are all 127.0.0.1).
std::optional<uint32_t> ipv4Literal(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::vector<uint64_t> parts;
  while (true) {
    const auto dot = host.find('.');
    auto part = ipv4Part(host.substr(0, dot));
    if (!part) return std::nullopt;
    parts.push_back(*part);
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
    if (parts.size() == 4) return std::nullopt;
  }
  uint64_t value = 0;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] > 255) return std::nullopt;
    value |= parts[i] << (8 * (3 - i));
  }
  const uint64_t last = parts.back();
  if (last >= (uint64_t{1} << (8 * (5 - parts.size())))) return std::nullopt;
  return static_cast<uint32_t>(value | last);
}

bool localIPv4(uint32_t a) {
  return (a >> 24) == 127                // loopback
         || (a >> 24) == 10              // private
         || (a >> 20) == (0xAC10u >> 4)  // 172.16.0.0/12
         || (a >> 16) == 0xC0A8u         // 192.168.0.0/16
         || a == 0                       // unspecified
         || (a >> 16) == 0xA9FEu;        // 169.254.0.0/16, link-local
}

using IPv6 = boost::asio::ip::address_v6;

// An IPv6 address literal as the system reads one (no zone suffix).
std::optional<IPv6> ipv6Literal(const std::string& host) {
  if (host.find('%') != std::string::npos) return std::nullopt;
  boost::system::error_code ec;
  const auto a = boost::asio::ip::make_address_v6(host, ec);
  if (ec) return std::nullopt;
  return a;
}

bool localIPv6(const IPv6& a) {
  const auto b = a.to_bytes();
  if (a.is_v4_mapped()) {
    return localIPv4(static_cast<uint32_t>(b[12]) << 24 | static_cast<uint32_t>(b[13]) << 16 |
                     static_cast<uint32_t>(b[14]) << 8 | b[15]);
  }
  return a.is_loopback() || a.is_unspecified() || (b[0] & 0xFE) == 0xFC  // fc00::/7
         || a.is_link_local();
}

// Characters that may stand in a host name (besides non-ASCII bytes, which
// browsers turn into their IDNA form).
bool validHostName(std::string_view host) {
  for (unsigned char c : host) {
    if (c >= 0x80 || std::isalnum(c)) continue;
    if (std::string_view("-._~!$&'()*+,;=").find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

// Percent-encodes what cannot stand in an address as written: controls,
// space, non-ASCII bytes and the characters no browser leaves alone.
std::string escapeUnsafe(std::string_view s) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7F ||
        std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) != std::string_view::npos) {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 0x0F];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

Result<std::string> externalURL(std::string_view text) {
  if (text.size() > kMaxLinkBytes || text.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) {
    return Error{kInvalidLink};
  }
  auto url = parseUrl(text);
  if (!url || (url->scheme != "https" && url->scheme != "http") || url->hasUserinfo || url->host.empty()) {
    return Error{kNotWebLink};
  }
  const std::string& host = url->host;  // already lower case
  const bool isV6 = host.find(':') != std::string::npos;
  const auto v6 = isV6 ? ipv6Literal(host) : std::nullopt;
  if (isV6 ? !v6 : !validHostName(host)) return Error{kNotWebLink};

  std::string_view name = host;
  if (name.back() == '.') name.remove_suffix(1);  // "localhost." is still this machine
  if (name == "localhost" || name.ends_with(".localhost")) return Error{kLocalLink};
  if (isV6) {
    if (localIPv6(*v6)) return Error{kLocalLink};
  } else if (const auto v4 = ipv4Literal(host); v4 && localIPv4(*v4)) {
    return Error{kLocalLink};
  }

  std::string out = url->scheme + "://" + url->authority() + escapeUnsafe(url->path);
  if (url->hasQuery) out += "?" + escapeUnsafe(url->query);
  if (url->hasFragment) out += "#" + escapeUnsafe(url->fragment);
  return out;
}

void openLink(App&, Request& request, Reply& reply) {
  std::string url;
  auto decode = [](const Json& v, std::string& out) { return JsonReader(v).read("url", out).ok(); };
  if (!parseBody(reply, request, url, decode)) return;
  auto address = externalURL(url);
  if (!address) {
    writeError(reply, 400, address.errorText());
    return;
  }
  if (Status st = platform::openExternal(*address); !st) {
    logLine(st.errorText());
    writeError(reply, 503, "Could not open the link in your browser.");
    return;
  }
  writeJSON(reply, 200, Json{{"opened", true}});
}

}  // namespace kelo
