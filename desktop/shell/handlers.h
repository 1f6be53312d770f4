#pragma once
// The shell's own route handlers, by the module that owns each. The route
// table of the program's start binds them.

#include <string_view>

#include "support/http_types.h"

namespace kelo {

struct App;
using http::Reply;
using http::Request;

// service
void servePage(App&, Request&, Reply&);
void serveStatus(App&, Request&, Reply&);
// One of the interface files compiled into the program, by its name.
void serveEmbedded(Reply&, std::string_view name, std::string_view contentType);
// app
void quit(App&, Request&, Reply&);
// preferences
void getPreferences(App&, Request&, Reply&);
void setPreferences(App&, Request&, Reply&);
// window
void windowAction(App&, Request&, Reply&);
// apikey
void setConnection(App&, Request&, Reply&);
void removeKey(App&, Request&, Reply&);
void listModels(App&, Request&, Reply&);
void openAITest(App&, Request&, Reply&);
// workspace
void getWorkspace(App&, Request&, Reply&);
void putWorkspace(App&, Request&, Reply&);
// links
void openLink(App&, Request&, Reply&);

}  // namespace kelo
