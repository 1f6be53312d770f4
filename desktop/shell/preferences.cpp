#include "shell/preferences.h"

#include <regex>

#include "support/files.h"

namespace kelo {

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
  for (const char* banned : {"audio", "transcribe", "realtime", "tts", "image", "live-", "moderation", "embedding"}) {
    if (lower.find(banned) != std::string::npos) return false;
  }
  return true;
}

Preferences loadPreferences(const std::string& dataDir, const std::string& defaultModel) {
  Preferences defaults;
  defaults.model = defaultModel;
  defaults.language = "en-US";

  const auto file = files::read(files::join(dataDir, kPreferencesFile));
  if (!file.ok()) return defaults;
  const auto value = parseJson(file.data);
  Preferences loaded;
  if (!value || !decodePreferences(*value, loaded)) return defaults;
  if (!validTextModel(loaded.model) || loaded.instructions.size() > kMaxInstructionsBytes) return defaults;
  return loaded;
}

Status savePreferences(const std::string& dataDir, const Preferences& prefs) {
  return files::atomicJSON(files::join(dataDir, kPreferencesFile), prefs.toJson());
}

}  // namespace kelo
