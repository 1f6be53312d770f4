// Not part of this build yet: the routes answer that the feature is unavailable.
#include "handlers.h"

namespace kelo {

void listTasks(App&, Request&, Reply& reply) { notBuilt(reply); }

}  // namespace kelo

#include "background.h"
namespace kelo {
void openTaskStore(App&) {}
}  // namespace kelo
