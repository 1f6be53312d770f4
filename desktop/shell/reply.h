#pragma once
// The conventions every route handler follows: JSON replies, JSON errors and
// decoding the request body, within the body limits of the request guard.

#include <cstddef>
#include <optional>
#include <string_view>

#include "support/http_types.h"
#include "support/json.h"

namespace kelo {

inline constexpr size_t kBodyLimit = 8 * 1024 * 1024;
inline constexpr size_t kVoiceBodyLimit = 12 * 1024 * 1024;

// Writes a JSON reply: the status, then the value as compact JSON and one
// line break.
void writeJSON(http::Reply& reply, int status, const Json& value);
void writeJSON(http::Reply& reply, int status, const OrderedJson& value);
// {"error": text}, with further members when given.
void writeError(http::Reply& reply, int status, std::string_view text, Json extra = Json::object());

// Decodes the request body as one JSON value. On failure answers 400
// "Invalid request data" and returns nothing.
std::optional<Json> parseBody(http::Reply& reply, http::Request& request);

// parseBody into a record through its decoder (unknown members ignored,
// missing ones zero, wrong types fail with the same 400).
template <class T, class Decode>
bool parseBody(http::Reply& reply, http::Request& request, T& target, Decode decode) {
  auto value = parseBody(reply, request);
  if (!value) return false;
  if (!decode(*value, target)) {
    writeError(reply, 400, "Invalid request data");
    return false;
  }
  return true;
}

}  // namespace kelo
