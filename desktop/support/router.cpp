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

bool isParameter(const std::string& segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}
}  // namespace

void Router::add(std::string method, std::string pattern, Handler handler, RouteKind kind) {
  auto segments = split(pattern);
  const bool literal = std::none_of(segments.begin(), segments.end(), isParameter);
  routes_.push_back(
      Route{std::move(method), std::move(pattern), std::move(segments), std::move(handler), kind, literal});
}

void Router::run(const Route& r, Request& request, Reply& reply,
                 std::map<std::string, std::string, std::less<>> params) {
  request.setParams(std::move(params));
  if (r.kind == RouteKind::waits) request.watchHangup();
  r.handler(request, reply);
}

bool Router::matches(const Route& r, const std::vector<std::string>& segments,
                     std::map<std::string, std::string, std::less<>>* params) {
  if (isCatchAll(r.segments)) return true;
  if (r.segments.size() != segments.size()) return false;
  for (size_t i = 0; i < segments.size(); ++i) {
    const std::string& p = r.segments[i];
    if (isParameter(p)) {
      if (segments[i].empty()) return false;
      if (params) (*params)[p.substr(1, p.size() - 2)] = percentDecode(segments[i]);
    } else if (p != segments[i]) {
      return false;
    }
  }
  return true;
}

void Router::dispatch(Request& request, Reply& reply) const {
  const std::string_view method = request.method() == "HEAD" ? std::string_view("GET") : request.method();
  // A path that is a route's own pattern, as most are, needs no splitting.
  for (const auto& r : routes_) {
    if (r.literal && r.method == method && r.pattern == request.path()) return run(r, request, reply, {});
  }
  const auto segments = split(request.path());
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
  if (best) return run(*best, request, reply, std::move(params));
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
