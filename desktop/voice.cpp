// Not part of this build yet: the routes answer that the feature is unavailable.
#include "handlers.h"

namespace kelo {

void transcribe(App&, Request&, Reply& reply) { notBuilt(reply); }

}  // namespace kelo
