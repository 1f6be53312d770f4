// Not part of this build yet: the routes answer that the feature is unavailable.
#include "handlers.h"

namespace kelo {

void launchClips(App&, Request&, Reply& reply) { notBuilt(reply); }
void setupClips(App&, Request&, Reply& reply) { notBuilt(reply); }
void restartClips(App&, Request&, Reply& reply) { notBuilt(reply); }
void clipsStatus(App&, Request&, Reply& reply) { notBuilt(reply); }

}  // namespace kelo
