// The clips routes: open the studio (engine check, reuse or replace a running
// worker, repair, start and wait for readiness), restart the session, start
// the environment job, and the status the interface polls.
#include "clips/worker_launch.h"

#include <mutex>
#include <shared_mutex>
#include <sstream>

#include "clips/handlers.h"
#include "clips/media_engine.h"
#include "clips/python_setup.h"
#include "clips/worker_status.h"
#include "clips/worker_stop.h"
#include "platform/child_process.h"
#include "platform/texts.h"
#include "shell/apikey.h"
#include "shell/app.h"
#include "shell/reply.h"
#include "support/files.h"
#include "support/try_lock.h"

namespace kelo {

namespace {

using namespace std::chrono_literals;

constexpr auto kEngineCheckLimit = 10s;
constexpr auto kProbeLimit = 15s;
constexpr auto kStatusLimit = 800ms;
constexpr auto kReadyPollLimit = 350ms;
constexpr auto kReadyInterval = 400ms;
constexpr int kReadyTries = 18;
constexpr auto kStatusRouteLimit = 1200ms;
constexpr size_t kStatusReplyLimit = 1u << 20;
constexpr size_t kRestartBodyRead = 1024;

void replyURL(Reply& reply, const char* status) {
  OrderedJson body = OrderedJson::object();
  body["url"] = kWorkerBase;
  body["status"] = status;
  writeJSON(reply, 200, body);
}

void replyPreparing(Reply& reply) { writeJSON(reply, 202, Json{{"preparing", true}}); }

// The `version` of a status reply; "" when the body says none.
std::string versionOf(const std::string& body) {
  std::string version;
  if (auto value = parseJson(body); !value || !JsonReader(*value).read("version", version)) return {};
  return version;
}

bool engineUsable(const Context& ctx) {
  const auto paths = mediaPaths();
  return paths.found && verifyMedia(ctx, paths.ffmpeg, paths.ffprobe).ok();
}

bool importProbe(const Context& ctx, const std::string& python, const std::string& workerDir) {
  auto run = runProcess(ctx, ProcessSpec{.argv = {python, "-B", "-c", kImportProbe}, .cwd = workerDir});
  return run && run->status.success();
}

// Waits for the started worker to answer as the current version while it is
// still the process that answers.
bool waitReady(const Context& ctx, const WorkerProcess& worker) {
  for (int i = 0; i < kReadyTries; ++i) {
    if (!ctx.sleepFor(kReadyInterval) || !worker.alive()) return false;
    auto r = workerGet(ctx, kWorkerPort, kWorkerStatusPath, kReadyPollLimit, kStatusReplyLimit);
    if (r && r->status == 200 && versionOf(r->body) == kWorkerVersion && worker.alive()) return true;
  }
  return false;
}

// The first JSON value within the first bytes of a body.
std::optional<Json> leadingJSON(std::string_view body, size_t limit) {
  std::istringstream in(std::string(body.substr(0, limit)));
  Json value = Json::parse(in, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace

WorkerProcess::WorkerProcess(platform::ProcessHandle process) : process_(std::move(process)) {
  // Collects the worker's exit status once it ends, so that no finished
  // worker lingers as a zombie.
  waiter_ = std::jthread([this] {
    if (process_.waitExit(stop_) && process_.reap()) ended_ = true;
  });
}

WorkerProcess::~WorkerProcess() {
  stop_.cancel();
  if (waiter_.joinable()) waiter_.join();
}

bool WorkerProcess::alive() const { return !ended_ && process_.alive(); }

std::string launchPython(const std::string& workerDir) {
  if (auto own = privateClipsPython(workerDir); files::isFile(own)) return own;
  for (const char* name : {"python3", "python", "python3.12", "python3.11", "python3.13"}) {
    if (auto path = findProgram(name); !path.empty()) return path;
  }
  return {};
}

void launchClips(App& app, Request& request, Reply& reply) {
  TryLock lock(app.launchMu);
  if (!lock) {
    writeError(reply, 409, "KELO Clips is starting. Wait a moment and retry.");
    return;
  }
  const Context& ctx = request.context();

  if (!engineUsable(ctx.withTimeout(kEngineCheckLimit))) {
    startMediaSetup();
    replyPreparing(reply);
    return;
  }
  if (!workerAvailable()) {
    writeError(reply, 404, "Clips worker isn't beside this EXE. Extract the full KELO package first.");
    return;
  }

  // A worker that answers already: reuse the current one, replace an older
  // one, and leave anything else alone.
  if (auto running = workerGet(ctx, kWorkerPort, kWorkerStatusPath, kStatusLimit, kStatusReplyLimit);
      running && running->status == 200) {
    const std::string version = versionOf(running->body);
    if (version == kWorkerVersion) {
      replyURL(reply, "running");
      return;
    }
    if (!isOlderWorkerVersion(version)) {
      writeError(reply, 409, "Another local service is using the Clips address. Close it, then reload the studio.");
      return;
    }
    if (Status st = stopLegacyWorkerWithRecovery(ctx, kWorkerPort, false); !st) {
      writeError(reply, 409, st.errorText());
      return;
    }
  }

  const std::string key = currentAPIKey(app);
  if (key.empty()) {
    writeError(reply, 503, "Connect your OpenAI key in Settings before opening the Clips worker.");
    return;
  }

  const std::string workerDir = workerDirectory();
  const std::string python = launchPython(workerDir);
  if (python.empty()) {
    writeError(reply, 503,
               std::string("The included video tools are missing. Reinstall the complete KELO ") +
                   platform::texts::kOsName + " package from the download page.");
    return;
  }
  if (!importProbe(ctx.withTimeout(kProbeLimit), python, workerDir)) {
    if (Status st = openClipsSetup(); !st) {
      writeError(reply, 409, st.errorText());
    } else {
      replyPreparing(reply);
    }
    return;
  }

  ProcessSpec command;
  command.argv = {python, "-B", "server.py", "--port", std::to_string(kWorkerPort)};
  command.cwd = workerDir;
  command.env = environmentWith(
      {"OPENAI_API_KEY=" + key, "KELO_DESKTOP_PROFILE=" + app.dataDir, "KELO_MEDIA_TOOLS=" + mediaBin()});
  command.newSession = true;
  auto child = ChildProcess::start(command);
  if (!child) {
    writeError(reply, 502, "Could not start Clips worker: " + child.errorText());
    return;
  }
  auto worker = std::make_shared<WorkerProcess>(child->release());
  {
    std::unique_lock lk(app.mu);
    app.worker = worker;
  }

  if (waitReady(ctx, *worker)) {
    replyURL(reply, "started");
    return;
  }
  writeError(reply, 503,
             std::string("Clips could not start. Run ") + platform::texts::kClipsSetupScript +
                 ", verify Python dependencies and FFmpeg, then retry.");
}

void restartClips(App& app, Request& request, Reply& reply) {
  constexpr const char* kConfirm = "Confirm the session restart first.";
  const auto& body = request.body();
  std::optional<Json> value;
  if (body.ok()) value = leadingJSON(body.data, kRestartBodyRead);
  bool confirm = false;
  if (!value || !JsonReader(*value).read("confirm", confirm) || !confirm) {
    writeError(reply, 400, kConfirm);
    return;
  }
  TryLock lock(app.launchMu);
  if (!lock) {
    writeError(reply, 409, "Clips is opening. Try again shortly.");
    return;
  }
  if (Status st = stopLegacyWorkerWithRecovery(request.context(), kWorkerPort, true); !st) {
    writeError(reply, 409, st.errorText());
    return;
  }
  writeJSON(reply, 200, Json{{"restarted", true}});
}

void setupClips(App&, Request&, Reply& reply) {
  if (!openClipsSetup()) {
    writeError(reply, 503,
               std::string("Could not open Clips setup. Run ") + platform::texts::kClipsSetupScript +
                   " from your KELO installation folder.");
    return;
  }
  writeJSON(reply, 200, Json{{"started", true}});
}

void clipsStatus(App&, Request& request, Reply& reply) {
  auto status = workerGet(request.context(), kWorkerPort, kWorkerStatusPath, kStatusRouteLimit, kStatusReplyLimit);
  const bool running = status && status->status == 200;
  Json connected = Json::array();
  if (running) {
    if (auto value = parseJson(status->body); value && value->is_object()) {
      const auto platforms = value->find("platforms");
      for (const char* name : {"youtube", "instagram", "facebook", "tiktok"}) {
        if (platforms == value->end() || !platforms->is_object()) break;
        const auto entry = platforms->find(name);
        if (entry == platforms->end() || !entry->is_object()) continue;
        const auto flag = entry->find("connected");
        if (flag != entry->end() && flag->is_boolean() && flag->get<bool>()) connected.push_back(name);
      }
    }
  }
  OrderedJson body = OrderedJson::object();
  body["running"] = running;
  body["installed"] = workerAvailable();
  body["connected"] = connected;
  body["setup"] = setupJson(setupSnapshot());
  writeJSON(reply, 200, body);
}

}  // namespace kelo
