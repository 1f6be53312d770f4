// Not part of this build yet: the routes answer that the feature is unavailable.
#include "handlers.h"

namespace kelo {

void createTask(App&, Request&, Reply& reply) { notBuilt(reply); }
void editTask(App&, Request&, Reply& reply) { notBuilt(reply); }
void deleteTask(App&, Request&, Reply& reply) { notBuilt(reply); }
void runTask(App&, Request&, Reply& reply) { notBuilt(reply); }
void cancelTask(App&, Request&, Reply& reply) { notBuilt(reply); }

}  // namespace kelo

#include "background.h"
namespace kelo {
void startTaskScheduler(App&) {}
void stopTaskScheduler(App&) {}
}  // namespace kelo
