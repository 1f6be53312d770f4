#include "platform/linux/proc_text.h"

#include <arpa/inet.h>

#include <charconv>

namespace kelo::platform {

namespace {

constexpr const char* kInvalidTable = "Invalid Linux listener table";
constexpr size_t kMaxCommandBytes = 1 << 20;
constexpr size_t kMaxArguments = 64;
constexpr size_t kMaxArgumentBytes = 8192;

// The fields of one line, split at runs of spaces and tabs.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    const size_t start = i;
    while (i < line.size() && !blank(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

template <class T>
bool parseNumber(std::string_view s, T& out, int base) {
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

Result<std::vector<ListeningSocket>> listeningSockets(std::string_view table, int port) {
  std::vector<ListeningSocket> out;
  bool header = true;
  while (!table.empty()) {
    const auto nl = table.find('\n');
    const std::string_view line = table.substr(0, nl);
    table = nl == std::string_view::npos ? std::string_view() : table.substr(nl + 1);
    if (header) {
      header = false;
      continue;
    }
    const auto f = fields(line);
    if (f.empty()) continue;
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
    if (f.size() < 10) return Error{kInvalidTable};
    const auto colon = f[1].find(':');
    uint32_t address = 0;
    unsigned localPort = 0, state = 0;
    uid_t uid = 0;
    unsigned long inode = 0;
    if (colon != 8 || !parseNumber(f[1].substr(0, 8), address, 16) || !parseNumber(f[1].substr(9), localPort, 16) ||
        !parseNumber(f[3], state, 16) || !parseNumber(f[7], uid, 10) || !parseNumber(f[9], inode, 10)) {
      return Error{kInvalidTable};
    }
    // The address is printed as the 32-bit value in memory, which holds the
    // bytes in network order.
    if (state != 0x0A || address != htonl(INADDR_LOOPBACK) || static_cast<int>(localPort) != port) continue;
    out.push_back({inode, uid});
  }
  return out;
}

Result<uid_t> realUserOf(std::string_view status) {
  while (!status.empty()) {
    const auto nl = status.find('\n');
    const std::string_view line = status.substr(0, nl);
    status = nl == std::string_view::npos ? std::string_view() : status.substr(nl + 1);
    if (line.substr(0, 4) != "Uid:") continue;
    // Real, effective, saved and file-system ids; the first is the real one.
    const auto f = fields(line.substr(4));
    uid_t uid = 0;
    if (!f.empty() && parseNumber(f[0], uid, 10)) return uid;
    break;
  }
  return Error{"unreadable process status"};
}

Result<std::vector<std::string>> splitCommandLine(std::string_view bytes) {
  if (bytes.empty()) return Error{"Empty Clips process command"};
  if (bytes.size() > kMaxCommandBytes) return Error{"Linux could not read the previous Clips command"};
  // Each argument ends with a NUL; a missing last one (a rewritten title) is
  // tolerated.
  if (bytes.back() == '\0') bytes.remove_suffix(1);
  std::vector<std::string> args;
  for (;;) {
    const auto nul = bytes.find('\0');
    const std::string_view arg = bytes.substr(0, nul);
    if (args.size() == kMaxArguments) return Error{"Invalid Clips process arguments"};
    args.emplace_back(arg.substr(0, kMaxArgumentBytes));
    if (nul == std::string_view::npos) break;
    bytes = bytes.substr(nul + 1);
  }
  return args;
}

}  // namespace kelo::platform
