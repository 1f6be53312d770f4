#include "shell/service.h"

#include <shared_mutex>
#include <utility>

#include "kelo/worker_identity.h"
#include "platform/texts.h"
#include "platform/window.h"
#include "shell/app.h"
#include "shell/embedded_files.h"
#include "shell/handlers.h"
#include "shell/reply.h"
#include "support/files.h"
#include "support/url.h"

namespace kelo {

namespace {

// The page may frame the clips worker's studio and nothing else.
const std::string& contentSecurityPolicy() {
  static const std::string policy =
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
      "media-src 'self' blob:; connect-src 'self'; frame-src " +
      std::string(kWorkerBase) + "; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
  return policy;
}

// Every reply of the page's service carries these; they are the reply's first
// headers, so they are added without looking for earlier ones.
void setSecurityHeaders(http::Reply& reply) {
  auto& h = reply.headers();
  h.add("X-Content-Type-Options", "nosniff");
  h.add("Referrer-Policy", "no-referrer");
  h.add("Cache-Control", "no-store");
  h.add("Content-Security-Policy", contentSecurityPolicy());
  h.add("Permissions-Policy", "microphone=(self), camera=(), geolocation=()");
}

bool allowedHost(const std::string& hostValue) {
  std::string host, port;
  if (!splitHostPort(hostValue, host, port)) host = hostValue;
  return host == "localhost" || host == "127.0.0.1";
}

bool sameBytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

void serveEmbedded(http::Reply& reply, std::string_view name, std::string_view contentType) {
  const auto file = embeddedFile(name);
  if (!file) {
    http::plainError(reply, 404, "Not found");
    return;
  }
  reply.headers().set("Content-Type", contentType);
  reply.setStatus(200);
  reply.write(*file);
}

void serveRequest(App& app, http::Request& request, http::Reply& reply) {
  const std::string host = request.host();
  if (!allowedHost(host)) {
    http::plainError(reply, 403, "Local application only");
    return;
  }
  setSecurityHeaders(reply);
  const std::string origin = request.headers().get("Origin");
  if (!origin.empty() && origin != "http://" + host) {
    http::plainError(reply, 403, "Origin rejected");
    return;
  }
  const std::string& method = request.method();
  if (method == "POST" || method == "PUT" || method == "DELETE") {
    if (!sameBytes(request.headers().get("X-KELO-SESSION"), app.csrf)) {
      http::plainError(reply, 403, "Session rejected");
      return;
    }
    request.setBodyLimit(request.path() == "/api/voice/transcribe" ? kVoiceBodyLimit : kBodyLimit);
  }
  app.routes.dispatch(request, reply);
}

void servePage(App& app, http::Request& request, http::Reply& reply) {
  if (request.path() != "/") {
    http::plainError(reply, 404, "404 page not found");
    return;
  }
  const auto page = embeddedFile("index.html");
  if (!page) {
    http::plainError(reply, 500, "UI missing");
    return;
  }
  std::string html(*page);
  // The session token of this run, and the studio's address that the page
  // frames and exchanges messages with.
  const std::pair<std::string_view, std::string_view> fills[] = {{"__KELO_SESSION__", app.csrf},
                                                                 {"__KELO_STUDIO__", kWorkerBase}};
  for (const auto& [placeholder, value] : fills) {
    for (size_t at = html.find(placeholder); at != std::string::npos; at = html.find(placeholder, at)) {
      html.replace(at, placeholder.size(), value);
      at += value.size();
    }
  }
  reply.headers().set("Content-Type", "text/html; charset=utf-8");
  reply.setStatus(200);
  reply.write(html);
}

// Whether the clips worker's files are beside the program. The page asks for
// the status often, and the files change only when KELO is installed or
// repaired, so they are looked up again at most once a second.
bool workerInstalled(App& app) {
  const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  const std::int64_t last = app.workerLookedAt.load(std::memory_order_acquire);
  if (last == 0 || now - last >= std::chrono::nanoseconds(std::chrono::seconds(1)).count()) {
    app.workerFound.store(files::isFile(files::join(files::join(app.programDir, "clips-worker"), "server.py")),
                          std::memory_order_relaxed);
    app.workerLookedAt.store(now, std::memory_order_release);
  }
  return app.workerFound.load(std::memory_order_relaxed);
}

// The page asks for the status often, so its body is written out directly:
// building a JSON value for these few fields cost more than the rest of the
// request. The keys and their order are the route's contract.
void serveStatus(App& app, http::Request&, http::Reply& reply) {
  static const std::string head = R"({"version":)" + jsonString(kVersion) + R"(,"local":true,"openai":)";
  static const std::string engine = R"({"engine":)" + jsonString(platform::texts::kWebEngine);
  const auto flag = [](bool on) { return on ? "true" : "false"; };
  std::string body;
  body.reserve(256);
  body += head;
  {
    std::shared_lock lock(app.mu);
    body.append(flag(!app.apiKey.empty())).append(R"(,"verified":)").append(flag(app.verified));
    body.append(R"(,"model":)").append(jsonString(app.model));
  }
  body.append(R"(,"worker":)").append(flag(workerInstalled(app)));
  const auto desktop = platform::desktopStatus();
  body.append(R"(,"desktop":)").append(engine);
  body.append(R"(,"nativeWindow":)").append(flag(desktop.nativeWindow));
  body.append(R"(,"visible":)").append(flag(desktop.visible)).append("}}\n");
  reply.headers().set("Content-Type", "application/json; charset=utf-8");
  reply.setStatus(200);
  reply.write(body);
}

}  // namespace kelo
