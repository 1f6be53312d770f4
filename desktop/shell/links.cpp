// External links: the check that keeps local addresses inside KELO, the hand-
// over to the desktop's opener, and POST /api/open-external.

#include "shell/links.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/wait.h>

#include <cctype>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "shell/handlers.h"
#include "platform/texts.h"
#include "shell/service.h"
#include "support/child_process.h"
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
    const bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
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
  return (a >> 24) == 127                   // loopback
         || (a >> 24) == 10                 // private
         || (a >> 20) == (0xAC10u >> 4)     // 172.16.0.0/12
         || (a >> 16) == 0xC0A8u            // 192.168.0.0/16
         || a == 0                          // unspecified
         || (a >> 16) == 0xA9FEu;           // 169.254.0.0/16, link-local
}

bool localIPv6(const in6_addr& a) {
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    return localIPv4(static_cast<uint32_t>(a.s6_addr[12]) << 24 | static_cast<uint32_t>(a.s6_addr[13]) << 16 |
                     static_cast<uint32_t>(a.s6_addr[14]) << 8 | a.s6_addr[15]);
  }
  return IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_UNSPECIFIED(&a) || (a.s6_addr[0] & 0xFE) == 0xFC  // fc00::/7
         || IN6_IS_ADDR_LINKLOCAL(&a);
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
    if (c <= 0x20 || c >= 0x7F || std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) != std::string_view::npos) {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 0x0F];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Openers that were still running when openExternal stopped waiting: some
// browsers keep xdg-open in their foreground until they close. Each later
// call reaps the ones that have ended.
class RunningOpeners {
 public:
  void add(pid_t pid) {
    std::lock_guard<std::mutex> g(mu_);
    pids_.push_back(pid);
  }
  void reap() {
    std::lock_guard<std::mutex> g(mu_);
    std::erase_if(pids_, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
  }

 private:
  std::mutex mu_;
  std::vector<pid_t> pids_;
};

RunningOpeners& runningOpeners() {
  static RunningOpeners openers;
  return openers;
}

// How long the opener may take to say that it failed; one still running
// after this has started the browser.
constexpr int kOpenerWaitMs = 5000;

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
  in6_addr v6{};
  const bool isV6 = host.find(':') != std::string::npos;
  if (isV6 ? inet_pton(AF_INET6, host.c_str(), &v6) != 1 : !validHostName(host)) return Error{kNotWebLink};

  std::string_view name = host;
  if (name.back() == '.') name.remove_suffix(1);  // "localhost." is still this machine
  if (name == "localhost" || name.ends_with(".localhost")) return Error{kLocalLink};
  if (isV6) {
    if (localIPv6(v6)) return Error{kLocalLink};
  } else if (const auto v4 = ipv4Literal(host); v4 && localIPv4(*v4)) {
    return Error{kLocalLink};
  }

  std::string out = url->scheme + "://" + url->authority() + escapeUnsafe(url->path);
  if (url->hasQuery) out += "?" + escapeUnsafe(url->query);
  if (url->hasFragment) out += "#" + escapeUnsafe(url->fragment);
  return out;
}

Status openExternal(const std::string& address) {
  runningOpeners().reap();
  ProcessSpec command;
  command.argv = {"xdg-open", address};
  command.cwd = "/";
  command.newSession = true;  // the browser it starts must outlive this request
  auto child = ChildProcess::start(command);
  if (!child) return Error{fmt::format(fmt::runtime(platform::texts::kOpenLinkFailed), 127)};

  pollfd pfd{child->pidfd(), POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&pfd, 1, kOpenerWaitMs);
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) {
    runningOpeners().add(child->release());
    return Status::success();
  }
  // The opener has ended; this wait only collects its exit status.
  auto status = child->wait(Context());
  if (!status) return Error{fmt::format(fmt::runtime(platform::texts::kOpenLinkFailed), -1)};
  if (status->success()) return Status::success();
  return Error{fmt::format(fmt::runtime(platform::texts::kOpenLinkFailed), status->code)};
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
  if (Status st = openExternal(*address); !st) {
    logLine(st.errorText());
    writeError(reply, 503, "Could not open the link in your browser.");
    return;
  }
  writeJSON(reply, 200, Json{{"opened", true}});
}

}  // namespace kelo
