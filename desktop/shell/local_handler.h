#pragma once
// In-process calls of the program's own routes: the request goes through the
// same route table and request guard as a page request, with the session
// token, and the reply is captured in memory. No network connection is made.

#include <string>

#include "support/context.h"
#include "support/json.h"
#include "support/result.h"

namespace kelo {

struct App;

// Calls one local API route with a JSON body on the caller's thread. The
// result is the decoded reply when its status is below 400; otherwise the
// failure is the reply's "error" text.
Result<Json> localHandler(const Context& ctx, App& app, const std::string& method, const std::string& path,
                          const Json& body);

}  // namespace kelo
