#include "support/url.h"

#include <boost/asio/ip/address.hpp>

#include <cctype>
#include <cstdlib>

namespace kelo {

namespace {
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool validScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string Url::authority() const {
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) out += ":" + port;
  return out;
}

std::string Url::str() const {
  std::string out = scheme + "://";
  if (hasUserinfo) out += userinfo + "@";
  out += authority() + path;
  if (hasQuery) out += "?" + query;
  if (hasFragment) out += "#" + fragment;
  return out;
}

bool validHostHeader(std::string_view value) {
  std::string_view host = value;
  std::string_view port;
  bool hasPort = false;
  if (!value.empty() && value[0] == '[') {
    const auto close = value.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : value.substr(1, close - 1)) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    }
    if (close + 1 < value.size()) {
      if (value[close + 1] != ':') return false;
      port = value.substr(close + 2);
      hasPort = true;
    }
  } else {
    if (const auto colon = value.find(':'); colon != std::string_view::npos) {
      host = value.substr(0, colon);
      port = value.substr(colon + 1);
      hasPort = true;
    }
    for (size_t i = 0; i < host.size(); ++i) {
      const auto c = static_cast<unsigned char>(host[i]);
      if (std::isalnum(c) || std::string_view("-._~!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos) {
        continue;
      }
      if (c == '%' && i + 2 < host.size() && std::isxdigit(static_cast<unsigned char>(host[i + 1])) &&
          std::isxdigit(static_cast<unsigned char>(host[i + 2]))) {
        i += 2;
        continue;
      }
      return false;
    }
  }
  if (!hasPort) return true;
  if (port.empty() || port.size() > 5) return false;
  unsigned number = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + static_cast<unsigned>(c - '0');
  }
  return number <= 65535;
}

bool splitHostPort(std::string_view hp, std::string& host, std::string& port) {
  if (!hp.empty() && hp[0] == '[') {
    const auto close = hp.find(']');
    if (close == std::string_view::npos || close + 1 >= hp.size() || hp[close + 1] != ':') return false;
    host = std::string(hp.substr(1, close - 1));
    port = std::string(hp.substr(close + 2));
    return true;
  }
  const auto colon = hp.rfind(':');
  if (colon == std::string_view::npos || hp.find(':') != colon) return false;
  host = std::string(hp.substr(0, colon));
  port = std::string(hp.substr(colon + 1));
  return true;
}

std::optional<Url> parseUrl(std::string_view text) {
  Url u;
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || !validScheme(text.substr(0, colon))) return std::nullopt;
  u.scheme = lower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    u.hasFragment = true;
    rest = rest.substr(0, hash);
  }
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    u.hasQuery = true;
    rest = rest.substr(0, q);
  }
  const auto slash = rest.find('/');
  std::string_view auth = rest.substr(0, slash);
  if (slash != std::string_view::npos) u.path = std::string(rest.substr(slash));
  if (const auto at = auth.rfind('@'); at != std::string_view::npos) {
    u.userinfo = std::string(auth.substr(0, at));
    u.hasUserinfo = true;
    auth = auth.substr(at + 1);
  }
  std::string host, port;
  if (splitHostPort(auth, host, port)) {
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    if (!port.empty() && (port.size() > 5 || std::atoi(port.c_str()) > 65535)) return std::nullopt;
  } else {
    if (!auth.empty() && auth[0] == '[') {
      if (auth.back() != ']') return std::nullopt;
      host = std::string(auth.substr(1, auth.size() - 2));
    } else {
      if (auth.find(':') != std::string_view::npos && auth.back() != ':') return std::nullopt;
      host = std::string(auth.back() == ':' ? auth.substr(0, auth.size() - 1) : auth);
    }
    port.clear();
  }
  // A host is a name or an IPv4 address, or an IPv6 address in brackets: no
  // brackets, colons or "@" elsewhere, or it would be written back as another
  // address than the one read.
  const bool bracketed = !auth.empty() && auth[0] == '[';
  if (bracketed && host.empty()) return std::nullopt;
  for (char c : host) {
    const auto u8 = static_cast<unsigned char>(c);
    if (u8 <= ' ' || c == '/' || c == '\\' || c == '%' || c == '[' || c == ']' || c == '@') return std::nullopt;
    if (bracketed ? !(std::isxdigit(u8) || c == ':' || c == '.') : c == ':') return std::nullopt;
  }
  u.host = lower(host);
  u.port = port;
  return u;
}

bool isLoopbackHost(std::string_view host) {
  const std::string h = lower(host);
  if (h == "localhost") return true;
  // Address literals as the system reads them (no IPv6 zone suffix).
  if (h.find('%') != std::string::npos) return false;
  boost::system::error_code ec;
  if (const auto v4 = boost::asio::ip::make_address_v4(h, ec); !ec) return (v4.to_uint() >> 24) == 127;
  if (const auto v6 = boost::asio::ip::make_address_v6(h, ec); !ec) return v6.is_loopback();
  return false;
}

Result<std::string> serviceBase(std::string_view value) {
  auto u = parseUrl(value);
  if (!u || u->host.empty() || u->hasUserinfo || u->hasQuery || u->hasFragment) {
    return Error{"The service address " + std::string(value) + " is not a valid web address."};
  }
  if (u->scheme != "https" && !(u->scheme == "http" && isLoopbackHost(u->host))) {
    return Error{"The service address " + std::string(value) + " must use https."};
  }
  std::string out = u->str();
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

Result<std::string> serviceBaseFromEnv(const char* variable, std::string_view fallback) {
  const char* v = std::getenv(variable);
  return serviceBase(v && *v ? std::string_view(v) : fallback);
}

std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::string percentEncode(std::string_view s) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace kelo
