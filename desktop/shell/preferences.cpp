#include "shell/preferences.h"

#include <mutex>
#include <regex>
#include <shared_mutex>

#include "shell/app.h"
#include "shell/handlers.h"
#include "shell/service.h"
#include "support/files.h"
#include "support/utf8.h"

namespace kelo {

namespace {
constexpr const char* kPreferencesFile = "preferences.json";
constexpr const char* kInvalidPreferences =
    "Choose a text model and keep personal instructions under 4,000 characters.";
}  // namespace

OrderedJson Preferences::toJson() const {
  OrderedJson j = OrderedJson::object();
  j["model"] = model;
  j["instructions"] = instructions;
  j["speakReplies"] = speakReplies;
  j["language"] = language;
  j["voice"] = voice;
  if (webSearch) j["webSearch"] = *webSearch;
  if (workspaceAccess) j["workspaceAccess"] = *workspaceAccess;
  return j;
}

bool decodePreferences(const Json& value, Preferences& out) {
  return JsonReader(value)
      .read("model", out.model)
      .read("instructions", out.instructions)
      .read("speakReplies", out.speakReplies)
      .read("language", out.language)
      .read("voice", out.voice)
      .read("webSearch", out.webSearch)
      .read("workspaceAccess", out.workspaceAccess)
      .ok();
}

bool validTextModel(std::string_view model) {
  static const std::regex pattern("^(gpt-[a-zA-Z0-9][a-zA-Z0-9._-]{0,100}|o[1-9][a-zA-Z0-9._-]{0,100})$");
  if (!std::regex_match(model.begin(), model.end(), pattern)) return false;
  std::string lower(model);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const char* banned :
       {"audio", "transcribe", "realtime", "tts", "image", "live-", "moderation", "embedding"}) {
    if (lower.find(banned) != std::string::npos) return false;
  }
  return true;
}

void loadPreferences(App& app) {
  std::unique_lock lock(app.mu);
  app.prefs = Preferences{};
  app.prefs.model = app.model;
  app.prefs.language = "en-US";

  const auto file = files::read(files::join(app.dataDir, kPreferencesFile));
  if (!file.ok()) return;
  const auto value = parseJson(file.data);
  Preferences loaded;
  if (!value || !decodePreferences(*value, loaded)) return;
  if (!validTextModel(loaded.model) || loaded.instructions.size() > kMaxInstructionsBytes) return;
  app.prefs = loaded;
  app.model = loaded.model;
}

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
  if (!validTextModel(next.model) || next.instructions.size() > kMaxInstructionsBytes ||
      next.language.size() > 35 || next.voice.size() > 150) {
    writeError(reply, 400, kInvalidPreferences);
    return;
  }
  std::unique_lock lock(app.mu);
  const OrderedJson stored = next.toJson();
  if (!files::atomicJSON(files::join(app.dataDir, kPreferencesFile), stored)) {
    writeError(reply, 500, "Could not save preferences on this device.");
    return;
  }
  app.prefs = next;
  if (next.model != app.model) app.verified = false;
  app.model = next.model;
  writeJSON(reply, 200, stored);
}

}  // namespace kelo
