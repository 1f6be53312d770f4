// Tool calls of the assistant. The tools themselves are not part of this build
// yet: every checked call answers that the action is unavailable.
#include "tool_exec.h"

#include <algorithm>

#include "handlers.h"
#include "tool_catalog.h"

namespace kelo {

namespace {

template <class J>
void writeEvent(J& out, const ActionEvent& e) {
  out = J::object();
  out["id"] = e.id;
  out["tool"] = e.tool;
  out["label"] = e.label;
  out["status"] = e.status;
  out["time"] = e.time;
  if (!e.view.empty()) out["view"] = e.view;
  if (!e.draftID.empty()) out["draft_id"] = e.draftID;
}

// "kelo_update_clip" -> "update clip".
std::string toolLabel(std::string_view name) {
  if (name.starts_with("kelo_")) name.remove_prefix(5);
  std::string label(name);
  std::replace(label.begin(), label.end(), '_', ' ');
  return label;
}

}  // namespace

void to_json(Json& out, const ActionEvent& event) { writeEvent(out, event); }
void to_json(OrderedJson& out, const ActionEvent& event) { writeEvent(out, event); }

bool decodeActionEvent(const Json& value, ActionEvent& out) {
  if (!value.is_object()) return false;
  ActionEvent e;
  const bool ok = JsonReader(value)
                      .read("id", e.id)
                      .read("tool", e.tool)
                      .read("label", e.label)
                      .read("status", e.status)
                      .read("time", e.time)
                      .read("view", e.view)
                      .read("draft_id", e.draftID)
                      .ok();
  if (ok) out = std::move(e);
  return ok;
}

Result<Json> executeTool(const Context& ctx, App& app, const std::string& name, const std::string& argumentsText,
                         ActionEvent& event, const ChatInput&) {
  if (!toolsEnabled(app)) return Error{"Workspace access is disabled in Settings."};
  auto args = validateToolArgs(name, argumentsText);
  if (!args) return args.error();
  if (ctx.done()) return Error{ctx.err()};
  event.label = toolLabel(name);
  return Error{"Action is unavailable."};
}

void recordAction(App&, const ActionEvent&) {}

void actionHistory(App&, Request&, Reply& reply) { notBuilt(reply); }

}  // namespace kelo
