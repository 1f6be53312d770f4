// The studio bridge: version check, launch on demand, the page token and the
// action exchange with the clips worker.
#include "clips/studio_bridge.h"

#include <algorithm>
#include <limits>

#include "clips/worker_status.h"
#include "kelo/worker_identity.h"
#include "shell/local_handler.h"
#include "support/http_client.h"

namespace kelo {

namespace {

constexpr std::string_view kTokenMark = R"(name="kelo-csrf" content=")";
constexpr const char* kActionPath = "/api/assistant/";

constexpr const char* kUnsupported = "Unsupported studio action.";
constexpr const char* kCouldNotStart = "Clips could not start. Open the studio to see setup details.";
constexpr const char* kNoSession = "The studio session is unavailable. Reload Clips.";
constexpr const char* kCouldNotFinish =
    "The studio action could not finish. Check Clips activity before retrying a change.";
constexpr const char* kNeedsUpdate = "The studio needs an update. Reload Clips.";
constexpr const char* kNotCompleted = "The studio could not complete this action.";

struct Answer {
  int status = 0;
  std::string body;  // at most the bytes asked for
};

// One exchange without following redirects: the reply's status and the first
// `read` bytes of its body. Only a transport failure is an error.
Result<Answer> exchange(const Context& ctx, http::Client& client, http::ClientRequest request, size_t read) {
  request.maxRedirects = 0;
  // The body is cut below at `read` bytes instead of being refused.
  request.maxBodyBytes = std::numeric_limits<size_t>::max() / 2;
  auto x = client.open(ctx, request);
  if (!x) return x.error();
  Answer out{(*x)->status(), {}};
  while (out.body.size() < read) {
    auto piece = (*x)->read();
    if (!piece) return piece.error();
    if (piece->empty()) break;
    out.body += *piece;
  }
  if (out.body.size() > read) out.body.resize(read);
  return out;
}

Result<Answer> get(const Context& ctx, http::Client& client, const std::string& url, size_t read) {
  http::ClientRequest request;
  request.url = url;
  return exchange(ctx, client, std::move(request), read);
}

// Starts the worker through the launch route. Fails with the route's own
// failure text, or when the worker's set-up is still running.
Status launch(const Context& ctx, const StudioLink& link) {
  // An ended request starts nothing.
  if (ctx.done()) return Error{ctx.err()};
  auto reply = link.launch(ctx);
  if (!reply) return reply.error();
  if (reply->is_object()) {
    const auto it = reply->find("preparing");
    if (it != reply->end() && it->is_boolean() && it->get<bool>()) return Error{kStudioPreparing};
  }
  return Status::success();
}

// The worker's version from its status reply, whatever its status code; ""
// when the reply does not say.
std::string versionOf(const Answer& status) {
  std::string version;
  if (const auto value = parseJson(status.body)) (void)JsonReader(*value).read("version", version).ok();
  return version;
}

}  // namespace

std::optional<std::string> studioPageToken(std::string_view page) {
  for (size_t at = page.find(kTokenMark); at != std::string_view::npos; at = page.find(kTokenMark, at + 1)) {
    const size_t start = at + kTokenMark.size();
    const size_t end = page.find('"', start);
    if (end == std::string_view::npos) return std::nullopt;  // no closing quote anywhere after
    if (end > start) return std::string(page.substr(start, end - start));
  }
  return std::nullopt;
}

StudioLink studioLink(App& app) {
  return {kWorkerBase,
          [&app](const Context& ctx) { return localHandler(ctx, app, "POST", "/api/clips/launch", Json::object()); }};
}

Result<Json> clipsAction(const Context& ctx, App& app, std::string_view action, const Json& arguments) {
  return clipsAction(ctx, studioLink(app), action, arguments);
}

Result<Json> clipsAction(const Context& ctx, const StudioLink& link, std::string_view action, const Json& arguments) {
  if (std::find(kStudioActions.begin(), kStudioActions.end(), action) == kStudioActions.end()) {
    return Error{kUnsupported};
  }
  http::Client client(kStudioExchangeLimit);

  // A worker of another version, or none at all, is (re)started first.
  const auto status = get(ctx, client, link.base + kWorkerStatusPath, kStudioStatusRead);
  if (!status || versionOf(*status) != kWorkerVersion) {
    if (Status st = launch(ctx, link); !st) return st.error();
  }

  // The page carries the request token; it is fetched for every action.
  auto page = get(ctx, client, link.base + "/", kStudioPageRead);
  if (!page) {
    if (Status st = launch(ctx, link); !st) return st.error();
    page = get(ctx, client, link.base + "/", kStudioPageRead);
    if (!page) return Error{kCouldNotStart};
  }
  const auto token = studioPageToken(page->body);
  if (!token) return Error{kNoSession};

  http::ClientRequest post;
  post.method = "POST";
  post.url = link.base + kActionPath + std::string(action);
  post.headers.set("Content-Type", "application/json");
  post.headers.set("x-kelo-csrf", *token);
  post.body = dumpCompact(arguments);
  const auto reply = exchange(ctx, client, std::move(post), kStudioReplyRead);
  if (!reply) return Error{kCouldNotFinish};

  auto value = parseJson(reply->body);
  if (!value) return Error{kNeedsUpdate};
  if (reply->status < 400) return std::move(*value);
  if (value->is_object()) {
    const auto it = value->find("detail");
    if (it != value->end() && it->is_string()) return Error{it->get<std::string>()};
  }
  return Error{kNotCompleted};
}

}  // namespace kelo
