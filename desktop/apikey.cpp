// Not part of this build yet: the routes answer that the feature is unavailable.
#include "handlers.h"

namespace kelo {

void setConnection(App&, Request&, Reply& reply) { notBuilt(reply); }
void removeKey(App&, Request&, Reply& reply) { notBuilt(reply); }
void listModels(App&, Request&, Reply& reply) { notBuilt(reply); }
void openAITest(App&, Request&, Reply& reply) { notBuilt(reply); }

}  // namespace kelo

#include "background.h"
namespace kelo {
void loadStoredKey(App&) {}
}  // namespace kelo
