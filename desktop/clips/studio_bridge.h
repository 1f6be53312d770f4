#pragma once
// The assistant's way into the clips worker: one action of the worker's
// assistant API per call. The bridge makes sure a worker of the expected
// version runs (starting it through the program's own launch route), reads
// the request token afresh from the worker's page, posts the action and turns
// the worker's failures into short sentences for the user. It keeps no state
// between calls.

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/context.h"
#include "support/json.h"
#include "support/result.h"

namespace kelo {

struct App;

// The worker actions the assistant may call. The two source actions are here
// too: their tools exist in the catalogue and the worker serves them, so
// refusing them would make those tools fail every time.
inline constexpr std::array<std::string_view, 12> kStudioActions = {
    "status", "library",          "read_clip",   "update_clip", "prepare_post", "update_draft",
    "drafts", "cancel_scheduled", "performance", "queue",       "source_picks", "discover_sources"};

// Each exchange with the worker (connecting, sending and the whole reply) ends
// after this long, or earlier when the caller's context ends.
inline constexpr std::chrono::seconds kStudioExchangeLimit{95};
// How much of each reply is read: the status reply, the page and the action's
// reply. Bytes beyond these are left unread.
inline constexpr size_t kStudioStatusRead = size_t{1} << 20;
inline constexpr size_t kStudioPageRead = size_t{2} << 20;
inline constexpr size_t kStudioReplyRead = size_t{2} << 20;

inline constexpr const char* kStudioPreparing =
    "KELO is preparing video tools. Open Clips to see progress; ask again when setup finishes.";

// What the bridge talks to: the worker's base address ("http://host:port")
// and the way to start the worker.
struct StudioLink {
  std::string base;
  // Starts the worker: the launch route's reply, or its failure text.
  std::function<Result<Json>(const Context&)> launch;
};

// The link of the running program: the worker's fixed address, started with
// POST /api/clips/launch through the program's own route table.
StudioLink studioLink(App& app);

// Runs one action with arguments as its JSON body. The result is the worker's
// decoded reply; a failure is a sentence for the user, the worker's own
// "detail" text when it gave one.
Result<Json> clipsAction(const Context& ctx, const StudioLink& link, std::string_view action, const Json& arguments);
Result<Json> clipsAction(const Context& ctx, App& app, std::string_view action, const Json& arguments);

// The request token of a worker page: the content of the first
// `name="kelo-csrf" content="..."` with a non-empty value.
std::optional<std::string> studioPageToken(std::string_view page);

}  // namespace kelo
