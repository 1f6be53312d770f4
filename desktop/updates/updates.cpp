#include "updates/updates.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>

#include "platform/child_process.h"
#include "platform/paths.h"
#include "platform/program_file.h"
#include "shell/app.h"
#include "shell/reply.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/log.h"
#include "support/random.h"
#include "support/rfc3339.h"
#include "support/url.h"
#include "updates/handlers.h"

namespace kelo {

namespace {

constexpr auto kManifestLimit = std::chrono::seconds(7);
constexpr size_t kManifestBytes = 4096;
constexpr auto kFirstCheck = std::chrono::seconds(3);
constexpr auto kCheckEvery = std::chrono::hours(6);
constexpr auto kCheckLimit = std::chrono::seconds(9);
constexpr auto kDownloadLimit = std::chrono::seconds(600);
constexpr uint64_t kMinInstaller = 500000;
constexpr uint64_t kMaxInstaller = 536870912;
constexpr auto kExitAfterHandOff = std::chrono::milliseconds(700);
constexpr const char* kInstallerName = "KELO-Setup";

// The one update state of the program.
struct UpdateState {
  std::shared_mutex mu;
  std::optional<Timestamp> lastChecked;
  std::string error;
  std::optional<UpdateManifest> manifest;
};

UpdateState& state() {
  static UpdateState s;
  return s;
}

// The periodic checks, owned by this module.
struct Checker {
  std::mutex mu;
  Context ctx;
  std::jthread thread;
};

Checker& checker() {
  static Checker c;
  return c;
}

void setError(const std::string& message) {
  UpdateState& s = state();
  std::unique_lock lock(s.mu);
  s.error = message;
  s.lastChecked = Timestamp::now();
}

bool isDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The three numbers of a version, or nothing when it is not one.
std::optional<std::array<std::string_view, 3>> versionParts(std::string_view v) {
  std::array<std::string_view, 3> parts;
  for (size_t i = 0; i < 3; ++i) {
    const auto dot = v.find('.');
    if (i < 2 && dot == std::string_view::npos) return std::nullopt;
    parts[i] = i < 2 ? v.substr(0, dot) : v;
    if (!isDigits(parts[i])) return std::nullopt;
    if (i < 2) v = v.substr(dot + 1);
  }
  return parts;
}

// Compares two decimal numbers of any length.
int compareNumbers(std::string_view a, std::string_view b) {
  while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
  while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

bool isLowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The authority of an address exactly as written.
std::string_view rawAuthority(std::string_view url) {
  const auto start = url.find("://");
  if (start == std::string_view::npos) return {};
  std::string_view rest = url.substr(start + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

std::optional<std::string> serverHost() {
  auto base = updateServerBase();
  if (!base) return std::nullopt;
  auto u = parseUrl(*base);
  if (!u) return std::nullopt;
  return u->host;
}

std::optional<UpdateManifest> decodeManifest(std::string_view body) {
  auto value = parseJson(body);
  if (!value || !value->is_object()) return std::nullopt;
  UpdateManifest m;
  JsonReader r(*value);
  r.read("version", m.version).read("url", m.url).read("sha256", m.sha256).read("notes", m.notes);
  if (!r) return std::nullopt;
  return m;
}

struct DigestFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Copies at most kMaxInstaller + 1 bytes of the body into the file while
// hashing them; false when reading or writing failed.
bool copyHashed(http::Exchange& ex, platform::ProgramFile& file, uint64_t& size, std::string& digest) {
  std::unique_ptr<EVP_MD_CTX, DigestFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return false;
  size = 0;
  for (;;) {
    auto piece = ex.read();
    if (!piece) return false;
    if (piece->empty()) break;
    std::string_view data = *piece;
    if (size + data.size() > kMaxInstaller + 1) data = data.substr(0, kMaxInstaller + 1 - size);
    EVP_DigestUpdate(md.get(), data.data(), data.size());
    if (!file.write(data)) return false;
    size += data.size();
    if (size > kMaxInstaller) break;
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(md.get(), out, &n) != 1) return false;
  digest = random::toHex(std::string_view(reinterpret_cast<const char*>(out), n));
  return true;
}

// Starts the setup program from the held file itself.
Status startInstaller(const platform::ProgramFile& program, const std::string& dir) {
  Status last = Error{"not started"};
  // A child being started elsewhere at this moment may still hold the write
  // descriptor for an instant, which makes the start fail; try again shortly.
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto child = ChildProcess::start(
        {.argv = {program.path(), "--auto-update"}, .cwd = dir, .newSession = true, .program = &program});
    if (child) {
      child->release();
      return {};
    }
    last = child.error();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return last;
}

}  // namespace

Result<std::string> updateServerBase() { return serviceBaseFromEnv("KELO_UPDATE_BASE_URL", kUpdateBaseDefault); }

bool newerVersion(std::string_view candidate, std::string_view current) {
  const auto a = versionParts(candidate);
  const auto b = versionParts(current);
  if (!a || !b) return false;
  for (size_t i = 0; i < 3; ++i) {
    const int c = compareNumbers((*a)[i], (*b)[i]);
    if (c != 0) return c > 0;
  }
  return false;
}

bool validManifest(const UpdateManifest& m, std::string_view host) {
  if (!versionParts(m.version) || !isLowerHex64(m.sha256) || host.empty()) return false;
  const auto u = parseUrl(m.url);
  if (!u || u->scheme != "https" || u->hasUserinfo || u->hasFragment) return false;
  if (rawAuthority(m.url) != host || u->host != host || !u->port.empty()) return false;
  const std::string path = percentDecode(u->path);
  constexpr std::string_view prefix = "/downloads/";
  constexpr std::string_view suffix = "/KELO-Setup";
  return path.size() >= prefix.size() + suffix.size() - 1 && path.rfind(prefix, 0) == 0 &&
         path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
}

Status checkForUpdate(App& app, const Context& ctx) {
  auto base = updateServerBase();
  const auto host = serverHost();
  if (!base || !host) {
    setError("Update server not reachable");
    return Error{base ? std::string("The update server address has no host.") : base.errorText()};
  }
  http::ClientRequest req;
  req.url = *base + "/updates/latest.json";
  req.headers.set("User-Agent", std::string("KELO-Desktop/") + kVersion);
  req.timeout = kManifestLimit;
  auto ex = app.client.open(ctx, req);
  if (!ex) {
    setError("Update server not reachable");
    return ex.error();
  }
  if ((*ex)->status() != 200) {
    setError("Update server returned an error");
    return Error{fmt::format("update server status {}", (*ex)->status())};
  }
  // Only the first bytes of the reply count; a longer one fails to decode.
  std::string body;
  while (body.size() < kManifestBytes) {
    auto piece = (*ex)->read();
    if (!piece || piece->empty()) break;
    body += *piece;
  }
  if (body.size() > kManifestBytes) body.resize(kManifestBytes);
  const auto manifest = decodeManifest(body);
  if (!manifest || !validManifest(*manifest, *host)) {
    setError("Update manifest invalid");
    return Error{"invalid update manifest"};
  }
  UpdateState& s = state();
  std::unique_lock lock(s.mu);
  s.manifest = *manifest;
  s.lastChecked = Timestamp::now();
  s.error.clear();
  return {};
}

OrderedJson updateReport() {
  UpdateState& s = state();
  std::shared_lock lock(s.mu);
  const std::string latest = s.manifest ? s.manifest->version : std::string();
  OrderedJson r = OrderedJson::object();
  r["version"] = kVersion;
  r["latest"] = latest;
  r["available"] = newerVersion(latest, kVersion);
  r["notes"] = s.manifest ? s.manifest->notes : std::string();
  r["lastChecked"] = s.lastChecked ? rfc3339::format(*s.lastChecked, rfc3339::Fraction::None) : std::string();
  r["error"] = s.error;
  r["automaticChecks"] = true;
  r["automaticInstall"] = false;
  return r;
}

void updateState(App&, Request&, Reply& reply) { writeJSON(reply, 200, updateReport()); }

void checkUpdates(App& app, Request& request, Reply& reply) {
  const Status st = checkForUpdate(app, request.context());
  writeJSON(reply, st ? 200 : 502, updateReport());
}

void installUpdate(App& app, Request& request, Reply& reply) {
  std::unique_lock busy(app.installMu, std::try_to_lock);
  if (!busy.owns_lock()) return writeError(reply, 409, "An update is already being downloaded.");

  std::optional<UpdateManifest> manifest;
  {
    UpdateState& s = state();
    std::shared_lock lock(s.mu);
    manifest = s.manifest;
  }
  const auto host = serverHost();
  if (!manifest || !host || !newerVersion(manifest->version, kVersion) || !validManifest(*manifest, *host)) {
    return writeError(reply, 409, "No verified newer installer is available. Check for updates first.");
  }

  const std::string dir = files::join(platform::tempDir(), "KELO-Updates");
  if (Status s = files::makeOwnFolder(dir); !s) {
    logLine("Cannot prepare update folder: " + s.errorText());
    return writeError(reply, 500, "Cannot prepare update folder");
  }

  const Context ctx = request.context().withTimeout(kDownloadLimit);
  http::ClientRequest req;
  req.url = manifest->url;
  req.headers.set("User-Agent", std::string("KELO-Desktop/") + kVersion);
  req.timeout = kDownloadLimit;
  req.maxBodyBytes = kMaxInstaller + 1;
  auto ex = app.client.open(ctx, req);
  if (!ex) return writeError(reply, 502, "Update download failed");
  const std::string announced = (*ex)->headers().get("Content-Length");
  const bool tooLong =
      !announced.empty() && (!isDigits(announced) || compareNumbers(announced, std::to_string(kMaxInstaller)) > 0);
  if ((*ex)->status() != 200 || tooLong) return writeError(reply, 502, "Unexpected update download");

  const std::string target = files::join(dir, std::string(kInstallerName) + "-" + manifest->version);
  const std::string part = target + ".part";
  std::error_code ignored;
  std::filesystem::remove(part, ignored);
  auto program = platform::ProgramFile::create(part);
  if (!program) return writeError(reply, 500, "Cannot write update file");

  uint64_t size = 0;
  std::string digest;
  const bool copied = copyHashed(**ex, *program, size, digest);
  ex->reset();
  const bool sealed = program->seal().ok();
  if (!copied || !sealed || size < kMinInstaller || size > kMaxInstaller || digest != manifest->sha256) {
    program->remove();
    return writeError(reply, 502, "Update integrity verification failed. Nothing was installed.");
  }
  if (!program->rename(target)) {
    program->remove();
    return writeError(reply, 500, "Cannot stage verified update");
  }
  if (Status s = startInstaller(*program, dir); !s) {
    logLine("Couldn't launch update installer: " + s.errorText());
    return writeError(reply, 502, "Couldn't launch update installer");
  }
  writeJSON(reply, 200, Json{{"installing", true}, {"version", manifest->version}});
  // The setup program replaces KELO's files; KELO makes way.
  app.requestShutdown(kExitAfterHandOff);
}

void startUpdateChecker(App& app) {
  Checker& c = checker();
  std::lock_guard<std::mutex> g(c.mu);
  if (c.thread.joinable()) return;
  c.ctx = Context().withCancel();
  c.thread = std::jthread([&app, ctx = c.ctx] {
    if (!ctx.sleepFor(kFirstCheck)) return;
    for (;;) {
      // Failures are recorded in the update state; nothing more to do here.
      [[maybe_unused]] Status st = checkForUpdate(app, ctx.withTimeout(kCheckLimit));
      if (!ctx.sleepFor(kCheckEvery)) return;
    }
  });
}

void stopUpdateChecker(App&) {
  Checker& c = checker();
  std::lock_guard<std::mutex> g(c.mu);
  c.ctx.cancel();
  if (c.thread.joinable()) c.thread.join();
  c.thread = std::jthread();
}

}  // namespace kelo
