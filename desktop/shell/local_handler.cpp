#include "shell/local_handler.h"

#include "kelo/shared_values.h"
#include "shell/app.h"
#include "shell/service.h"

namespace kelo {

Result<Json> localHandler(const Context& ctx, App& app, const std::string& method, const std::string& path,
                          const Json& body) {
  http::Headers headers;
  // This authority is used whatever port the service listens on: the request
  // never leaves the process.
  headers.set("Host", std::string("127.0.0.1:") + kDesktopPort);
  headers.set("X-KELO-SESSION", app.csrf);
  headers.set("Content-Type", "application/json");
  http::Request request(method, path, std::move(headers), ctx, std::make_unique<http::StringBody>(dumpCompact(body)));
  http::MemoryReply reply;
  serveRequest(app, request, reply);

  const auto value = parseJson(reply.body());
  if (!value) return Error{"KELO action returned unreadable data."};
  if (reply.status() < 400) return *value;
  if (value->is_object()) {
    const auto it = value->find("error");
    if (it != value->end() && !it->is_null()) {
      return Error{it->is_string() ? it->get<std::string>() : dumpCompact(*it)};
    }
  }
  return Error{"KELO action failed."};
}

}  // namespace kelo
