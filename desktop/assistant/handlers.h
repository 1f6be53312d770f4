#pragma once
// The assistant's route handlers: chat, streamed chat, the action history and
// voice transcription.

#include "support/http_types.h"

namespace kelo {

struct App;
using http::Reply;
using http::Request;

void chat(App&, http::Request&, http::Reply&);
void streamChat(App&, http::Request&, http::Reply&);
void actionHistory(App&, http::Request&, http::Reply&);
void transcribe(App&, http::Request&, http::Reply&);

}  // namespace kelo
