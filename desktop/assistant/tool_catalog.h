#pragma once
// The assistant's function tools: the fixed catalogue offered to the model in
// every request, the switch that turns them all on or off, and the checks on
// the arguments the model sends before any tool runs.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"
#include "support/result.h"

namespace kelo {

struct App;

inline constexpr size_t kMaxToolArgsBytes = 60000;

// One property of a tool's parameters.
struct ToolProperty {
  enum class Kind { Text, Integer, Boolean };
  std::string name;
  Kind kind = Kind::Text;
  std::vector<std::string> choices;  // allowed values of a text, in declared order; empty: any
};

// One strict function tool declaration: "type", "name", "description",
// "strict" true and "parameters" with every property required (sorted by
// bytes) and no others allowed. Properties keep their given order.
OrderedJson functionTool(std::string_view name, std::string_view description,
                         const std::vector<ToolProperty>& properties);

// The twenty declarations in the order they are sent, built afresh each call.
OrderedJson assistantTools();

// Whether the assistant may use its tools: the preference workspaceAccess,
// true when it is not set. Takes the read side of app.mu.
bool toolsEnabled(App& app);

// The checked arguments of one tool call, member by member.
class ToolArgs {
 public:
  ToolArgs() = default;
  explicit ToolArgs(std::map<std::string, Json, std::less<>> members) : members_(std::move(members)) {}

  // The member as text; "" when missing or not a text.
  std::string text(std::string_view member) const;
  // The member as a switch; false when missing or not a bool.
  bool flag(std::string_view member) const;
  // The member as a whole number; 0 when missing or not one.
  int64_t integer(std::string_view member) const;
  bool has(std::string_view member) const;
  size_t size() const { return members_.size(); }
  // Every member as a plain JSON value, for passing the arguments on as a
  // body. Whole numbers stay whole numbers.
  Json object() const;

 private:
  std::map<std::string, Json, std::less<>> members_;
};

// Checks a call's arguments text against the tool's declaration. The error
// texts go back to the model as they stand (some have no final period).
Result<ToolArgs> validateToolArgs(std::string_view toolName, std::string_view argumentsText);

}  // namespace kelo
