#include "support/json.h"

#include <algorithm>
#include <limits>

namespace kelo {

namespace {

// Whether arrays and objects nest deeper than the limit anywhere in the text,
// brackets inside texts not counted. Checked before parsing, so that no deep
// value is ever built (copying, writing or freeing one recurses per level).
bool nestsTooDeep(std::string_view text) {
  size_t depth = 0;
  bool inText = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inText) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inText = false;
    } else if (c == '"') {
      inText = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

template <class J>
std::optional<J> parseAs(std::string_view text) {
  if (nestsTooDeep(text)) return std::nullopt;
  J v = J::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}
const Json& emptyObject() {
  static const Json empty = Json::object();
  return empty;
}
}  // namespace

std::optional<Json> parseJson(std::string_view text) { return parseAs<Json>(text); }
std::optional<OrderedJson> parseOrderedJson(std::string_view text) { return parseAs<OrderedJson>(text); }

std::string dumpCompact(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string dumpCompact(const OrderedJson& v) { return v.dump(-1, ' ', false, OrderedJson::error_handler_t::replace); }
std::string jsonString(std::string_view s) {
  const bool plain =
      std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
  if (!plain) return dumpCompact(Json(s));
  std::string out;
  out.reserve(s.size() + 2);
  out.append(1, '"').append(s).append(1, '"');
  return out;
}

std::string dumpIndented(const Json& v) { return v.dump(2, ' ', false, Json::error_handler_t::replace); }
std::string dumpIndented(const OrderedJson& v) { return v.dump(2, ' ', false, OrderedJson::error_handler_t::replace); }

std::optional<int64_t> jsonInteger(const Json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

JsonReader::JsonReader(const Json& value)
    : object_(value.is_object() ? &value : &emptyObject()), ok_(value.is_object() || value.is_null()) {}

const Json* JsonReader::member(std::string_view key) {
  auto it = object_->find(key);
  if (it == object_->end() || it->is_null()) return nullptr;
  return &*it;
}

JsonReader& JsonReader::read(std::string_view key, std::string& out) {
  if (const Json* m = member(key)) {
    if (m->is_string())
      out = m->get<std::string>();
    else
      ok_ = false;
  }
  return *this;
}

JsonReader& JsonReader::read(std::string_view key, bool& out) {
  if (const Json* m = member(key)) {
    if (m->is_boolean())
      out = m->get<bool>();
    else
      ok_ = false;
  }
  return *this;
}

JsonReader& JsonReader::read(std::string_view key, int64_t& out) {
  if (const Json* m = member(key)) {
    if (auto n = jsonInteger(*m))
      out = *n;
    else
      ok_ = false;
  }
  return *this;
}

JsonReader& JsonReader::read(std::string_view key, int& out) {
  int64_t wide = out;
  read(key, wide);
  if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max())
    ok_ = false;
  else
    out = static_cast<int>(wide);
  return *this;
}

JsonReader& JsonReader::read(std::string_view key, double& out) {
  if (const Json* m = member(key)) {
    if (m->is_number())
      out = m->get<double>();
    else
      ok_ = false;
  }
  return *this;
}

JsonReader& JsonReader::read(std::string_view key, std::optional<bool>& out) {
  if (const Json* m = member(key)) {
    if (m->is_boolean())
      out = m->get<bool>();
    else
      ok_ = false;
  }
  return *this;
}

JsonReader& JsonReader::read(std::string_view key, std::optional<std::string>& out) {
  if (const Json* m = member(key)) {
    if (m->is_string())
      out = m->get<std::string>();
    else
      ok_ = false;
  }
  return *this;
}

JsonReader& JsonReader::read(std::string_view key, std::optional<int64_t>& out) {
  if (const Json* m = member(key)) {
    if (auto n = jsonInteger(*m))
      out = *n;
    else
      ok_ = false;
  }
  return *this;
}

JsonReader& JsonReader::read(std::string_view key, std::vector<std::string>& out) {
  if (const Json* m = member(key)) {
    if (!m->is_array()) {
      ok_ = false;
      return *this;
    }
    std::vector<std::string> items;
    for (const auto& item : *m) {
      if (item.is_string())
        items.push_back(item.get<std::string>());
      else if (item.is_null())
        items.emplace_back();
      else {
        ok_ = false;
        return *this;
      }
    }
    out = std::move(items);
  }
  return *this;
}

JsonReader& JsonReader::raw(std::string_view key, Json& out) {
  if (const Json* m = member(key)) out = *m;
  return *this;
}

}  // namespace kelo
