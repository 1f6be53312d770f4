#pragma once
// JSON helpers on nlohmann::json. Reading follows one set of decoding rules
// everywhere: members a record does not know are ignored, a missing member
// (or null) leaves the field at its zero value, and a member of the wrong type
// fails the whole decode. Writing never throws: invalid UTF-8 is replaced.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Values nested deeper than this are refused when parsing.
inline constexpr size_t kMaxJsonDepth = 64;

// One JSON value, strictly (nothing but white space after it); nothing on failure.
std::optional<Json> parseJson(std::string_view text);
std::optional<OrderedJson> parseOrderedJson(std::string_view text);

// Compact form, as sent in replies and events.
std::string dumpCompact(const Json& v);
std::string dumpCompact(const OrderedJson& v);
// A string's compact form, the same as dumpCompact(Json(s)) gives; plain
// printable ASCII is quoted without building a value.
std::string jsonString(std::string_view s);
// Two-space indented form, as stored in files.
std::string dumpIndented(const Json& v);
std::string dumpIndented(const OrderedJson& v);

// Typed reads of one object's members. The value must be an object (or null,
// which reads as an empty object).
class JsonReader {
 public:
  explicit JsonReader(const Json& value);

  JsonReader& read(std::string_view key, std::string& out);
  JsonReader& read(std::string_view key, bool& out);
  JsonReader& read(std::string_view key, int64_t& out);
  JsonReader& read(std::string_view key, int& out);
  JsonReader& read(std::string_view key, double& out);
  // Absent or null stays nothing; present reads the value.
  JsonReader& read(std::string_view key, std::optional<bool>& out);
  JsonReader& read(std::string_view key, std::optional<std::string>& out);
  JsonReader& read(std::string_view key, std::optional<int64_t>& out);
  // A list of texts.
  JsonReader& read(std::string_view key, std::vector<std::string>& out);
  // The raw member, any type (absent or null leaves out unchanged).
  JsonReader& raw(std::string_view key, Json& out);

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }

 private:
  const Json* member(std::string_view key);
  const Json* object_;
  bool ok_;
};

// Reads a whole number from a JSON value that holds one (no fraction, no
// exponent, within range).
std::optional<int64_t> jsonInteger(const Json& v);

}  // namespace kelo
