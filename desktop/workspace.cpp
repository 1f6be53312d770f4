// Not part of this build yet: the routes answer that the feature is unavailable.
#include "handlers.h"

namespace kelo {

void getWorkspace(App&, Request&, Reply& reply) { notBuilt(reply); }
void putWorkspace(App&, Request&, Reply& reply) { notBuilt(reply); }

}  // namespace kelo
