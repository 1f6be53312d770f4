#pragma once
// The local HTTP service's request guard, in front of the route table that
// the program's start builds.

#include "support/http_types.h"

namespace kelo {

struct App;

// The request guard in front of the route table: host, security headers,
// origin, session, body limit.
void serveRequest(App& app, http::Request& request, http::Reply& reply);

}  // namespace kelo
