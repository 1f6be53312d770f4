// Not part of this build yet: the routes answer that the feature is unavailable.
#include "handlers.h"

namespace kelo {

void chat(App&, Request&, Reply& reply) { notBuilt(reply); }
void streamChat(App&, Request&, Reply& reply) { notBuilt(reply); }

}  // namespace kelo
