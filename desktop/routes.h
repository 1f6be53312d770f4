#pragma once
// The route table of the local service: every feature's handlers, bound to
// the app record.

#include "shell/app.h"
#include "support/router.h"

namespace kelo {

// Builds the route table once, before serving starts.
http::Router buildRoutes(App& app);

}  // namespace kelo
