#pragma once
// The program's composition root: the app record with every feature's state,
// and the whole life of the program.

#include <memory>

#include "shell/app.h"

namespace kelo {

// Builds the record: session token, data directory, preferences, task store,
// API key and the route table. Never fails: every load failure leaves the
// default in place.
std::unique_ptr<App> newApp();

// The whole life of the program, from the port claim to the end of the
// shutdown order; returns the exit code.
int runDesktop();

}  // namespace kelo
