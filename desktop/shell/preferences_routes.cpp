// The preferences routes: read them, and check and store a new set.
#include <mutex>
#include <shared_mutex>

#include "shell/app.h"
#include "shell/handlers.h"
#include "shell/preferences.h"
#include "shell/reply.h"
#include "support/utf8.h"

namespace kelo {

namespace {
constexpr const char* kInvalidPreferences =
    "Choose a text model and keep personal instructions under 4,000 characters.";
}  // namespace

void getPreferences(App& app, http::Request&, http::Reply& reply) {
  OrderedJson body;
  {
    std::shared_lock lock(app.mu);
    body = app.prefs.toJson();
  }
  writeJSON(reply, 200, body);
}

void setPreferences(App& app, http::Request& request, http::Reply& reply) {
  Preferences next;
  if (!parseBody(reply, request, next, decodePreferences)) return;
  next.model = utf8::trimSpace(next.model);
  if (!validTextModel(next.model) || next.instructions.size() > kMaxInstructionsBytes || next.language.size() > 35 ||
      next.voice.size() > 150) {
    writeError(reply, 400, kInvalidPreferences);
    return;
  }
  std::unique_lock lock(app.mu);
  if (!savePreferences(app.dataDir, next)) {
    writeError(reply, 500, "Could not save preferences on this device.");
    return;
  }
  app.prefs = next;
  if (next.model != app.model) app.verified = false;
  app.model = next.model;
  writeJSON(reply, 200, next.toJson());
}

}  // namespace kelo
