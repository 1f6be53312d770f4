#pragma once
// The update routes: the state, a check and the installation.

#include "support/http_types.h"

namespace kelo {

struct App;
using http::Reply;
using http::Request;

void updateState(App&, http::Request&, http::Reply&);
void checkUpdates(App&, http::Request&, http::Reply&);
void installUpdate(App&, http::Request&, http::Reply&);

}  // namespace kelo
