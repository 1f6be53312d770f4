#pragma once
// The clips worker's routes: launch, video-tools setup, restart and status.

#include "support/http_types.h"

namespace kelo {

struct App;
using http::Reply;
using http::Request;

void launchClips(App&, http::Request&, http::Reply&);
void setupClips(App&, http::Request&, http::Reply&);
void restartClips(App&, http::Request&, http::Reply&);
void clipsStatus(App&, http::Request&, http::Reply&);

}  // namespace kelo
