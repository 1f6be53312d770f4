#include "shell/reply.h"

namespace kelo {

void writeJSON(http::Reply& reply, int status, const Json& value) {
  reply.headers().set("Content-Type", "application/json; charset=utf-8");
  reply.setStatus(status);
  reply.write(dumpCompact(value) + "\n");
}

void writeJSON(http::Reply& reply, int status, const OrderedJson& value) {
  reply.headers().set("Content-Type", "application/json; charset=utf-8");
  reply.setStatus(status);
  reply.write(dumpCompact(value) + "\n");
}

void writeError(http::Reply& reply, int status, std::string_view text, Json extra) {
  OrderedJson body = OrderedJson::object();
  body["error"] = text;
  for (auto& [k, v] : extra.items()) body[k] = v;
  writeJSON(reply, status, body);
}

std::optional<Json> parseBody(http::Reply& reply, http::Request& request) {
  const auto& body = request.body();
  std::optional<Json> value;
  if (body.ok()) value = parseJson(body.data);
  if (!value) writeError(reply, 400, "Invalid request data");
  return value;
}

}  // namespace kelo
