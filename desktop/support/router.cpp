#include "support/router.h"

#include <algorithm>

#include "support/url.h"

namespace kelo::http {

namespace {
std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> out;
  if (path.empty() || path[0] != '/') return out;
  size_t start = 1;
  for (;;) {
    const auto slash = path.find('/', start);
    out.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

bool isCatchAll(const std::vector<std::string>& segments) { return segments.size() == 1 && segments[0].empty(); }
}  // namespace

void Router::add(std::string method, std::string pattern, Handler handler, RouteKind kind) {
  Route r{std::move(method), pattern, split(pattern), std::move(handler), kind};
  routes_.push_back(std::move(r));
}

bool Router::matches(const Route& r, const std::vector<std::string>& segments,
                     std::map<std::string, std::string, std::less<>>* params) {
  if (isCatchAll(r.segments)) return true;
  if (r.segments.size() != segments.size()) return false;
  for (size_t i = 0; i < segments.size(); ++i) {
    const std::string& p = r.segments[i];
    if (p.size() > 2 && p.front() == '{' && p.back() == '}') {
      if (segments[i].empty()) return false;
      if (params) (*params)[p.substr(1, p.size() - 2)] = percentDecode(segments[i]);
    } else if (p != segments[i]) {
      return false;
    }
  }
  return true;
}

void Router::dispatch(Request& request, Reply& reply) const {
  const auto segments = split(request.path());
  const std::string method = request.method() == "HEAD" ? "GET" : request.method();
  // The most specific route wins: an exact route before the catch-all page.
  const Route* best = nullptr;
  std::map<std::string, std::string, std::less<>> params;
  for (const auto& r : routes_) {
    if (r.method != method) continue;
    std::map<std::string, std::string, std::less<>> p;
    if (!matches(r, segments, &p)) continue;
    if (!best || (isCatchAll(best->segments) && !isCatchAll(r.segments))) {
      best = &r;
      params = std::move(p);
    }
  }
  if (best) {
    request.setParams(std::move(params));
    if (best->kind == RouteKind::waits) request.watchHangup();
    best->handler(request, reply);
    return;
  }
  std::vector<std::string> allowed;
  for (const auto& r : routes_) {
    if (matches(r, segments, nullptr)) {
      allowed.push_back(r.method);
      if (r.method == "GET") allowed.emplace_back("HEAD");
    }
  }
  if (allowed.empty()) {
    plainError(reply, 404, "404 page not found");
    return;
  }
  std::sort(allowed.begin(), allowed.end());
  allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
  std::string allow;
  for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
  reply.headers().set("Allow", allow);
  plainError(reply, 405, "Method Not Allowed");
}

}  // namespace kelo::http
