#pragma once
// The user's preferences (preferences.json) and the test for text models.

#include <optional>
#include <string>

#include "support/json.h"

namespace kelo {

struct App;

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

// Loads preferences.json at start; anything unusable leaves the defaults and
// the file as it is.
void loadPreferences(App& app);

}  // namespace kelo
