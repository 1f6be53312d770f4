#pragma once
// The user's preferences (preferences.json) and the test for text models.

#include <optional>
#include <string>

#include "support/json.h"
#include "support/result.h"

namespace kelo {

inline constexpr const char* kPreferencesFile = "preferences.json";

struct Preferences {
  std::string model;
  std::string instructions;
  bool speakReplies = false;
  std::string language;
  std::string voice;
  std::optional<bool> webSearch;        // absent means on
  std::optional<bool> workspaceAccess;  // absent means on

  // Members in their stored order; the two optional ones only when present.
  OrderedJson toJson() const;
};

// Decodes a record: unknown members ignored, missing ones empty, wrong types fail.
bool decodePreferences(const Json& value, Preferences& out);

inline constexpr size_t kMaxInstructionsBytes = 4000;

// Whether a model id names a usable text model.
bool validTextModel(std::string_view model);

// The preferences stored in dataDir. A missing or unusable file gives the
// defaults (defaultModel, "en-US") and is left as it is.
Preferences loadPreferences(const std::string& dataDir, const std::string& defaultModel);

// Writes preferences.json in dataDir atomically.
Status savePreferences(const std::string& dataDir, const Preferences& prefs);

}  // namespace kelo
