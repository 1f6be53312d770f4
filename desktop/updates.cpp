// Not part of this build yet: the routes answer that the feature is unavailable.
#include "handlers.h"

namespace kelo {

void updateState(App&, Request&, Reply& reply) { notBuilt(reply); }
void checkUpdates(App&, Request&, Reply& reply) { notBuilt(reply); }
void installUpdate(App&, Request&, Reply& reply) { notBuilt(reply); }

}  // namespace kelo

#include "background.h"
namespace kelo {
void startUpdateChecker(App&) {}
void stopUpdateChecker(App&) {}
}  // namespace kelo
