#include "clips/worker_stop.h"

#include <algorithm>
#include <cctype>
#include <thread>

#include "clips/worker_status.h"
#include "platform/process.h"
#include "platform/process_table.h"
#include "platform/texts.h"

namespace kelo {

namespace {

constexpr auto kCheckLimit = std::chrono::seconds(4);
constexpr size_t kMaxReply = 2u << 20;
constexpr auto kExitWait = std::chrono::milliseconds(3000);
constexpr int kReleaseChecks = 30;
constexpr auto kReleaseInterval = std::chrono::milliseconds(100);

const std::string kOs = platform::texts::kOsName;
const std::string kLeftRunningSession = "Clips belongs to another " + kOs + " session; it was left running";
constexpr const char* kUploading = "A post is uploading. Wait for it to finish.";

bool isActiveUpload(const std::string& status) {
  return status == "sending" || status == "submitting" || status == "publishing";
}

bool isInterpreterName(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  if (name == "python" || name == "python3") return true;
  constexpr std::string_view versioned = "python3.";
  if (name.rfind(versioned, 0) != 0 || name.size() == versioned.size()) return false;
  return std::all_of(name.begin() + versioned.size(), name.end(), [](unsigned char c) { return std::isdigit(c); });
}

// The listener's process: an unreadable owner counts as another user's when
// the socket belongs to another user.
Result<platform::ProcessId> listenerPID(int port, bool& foreign) {
  auto l = platform::findPortListener(port);
  if (!l) return l.error();
  foreign = false;
  if (!l->found) return 0;
  if (l->process == 0) {
    if (!l->ownSocket) {
      foreign = true;
      return 0;
    }
    return Error{"Invalid Clips listener owner"};
  }
  return l->process;
}

// Step 8 and 9: whether the worker is busy delivering a post; an error only
// for a failed queue check in launch mode.
Status checkUploads(const Context& ctx, int port, bool forced) {
  if (auto restart = readWorkerJSON(ctx, port, "/api/restart-status")) {
    std::optional<bool> active;
    if (JsonReader(*restart).read("active", active) && active) {
      if (*active) return Error{kUploading};
      return {};
    }
  }
  auto queue = readWorkerJSON(ctx, port, "/api/queue");
  Status queueError;
  if (queue && queue->is_array()) {
    for (const auto& item : *queue) {
      std::string status;
      if (!JsonReader(item).read("status", status)) {
        queueError = Error{"the queue reply is not readable"};
        break;
      }
      if (isActiveUpload(status)) return Error{kUploading};
    }
  } else {
    queueError = Error{queue ? std::string("the queue reply is not a list") : queue.errorText()};
  }
  if (!queueError && !forced) {
    return Error{"Video session needs a restart. Choose Restart session. Queue check: " + queueError.errorText()};
  }
  return {};
}

}  // namespace

Result<http::ClientResponse> workerGet(const Context& ctx, int port, std::string_view path,
                                       std::chrono::milliseconds limit, size_t maxBytes) {
  http::Client client(limit);
  http::ClientRequest req;
  req.url = "http://" + std::string(kWorkerHost) + ":" + std::to_string(port) + std::string(path);
  req.timeout = limit;
  req.maxBodyBytes = maxBytes;
  return client.send(ctx, req);
}

Result<Json> readWorkerJSON(const Context& ctx, int port, std::string_view path) {
  auto reply = workerGet(ctx, port, path, kCheckLimit, kMaxReply);
  if (!reply) return reply.error();
  if (reply->status != 200) return Error{"Clips check returned HTTP " + std::to_string(reply->status)};
  auto value = parseJson(reply->body);
  if (!value) return Error{"the reply from " + std::string(path) + " is not JSON"};
  return *value;
}

bool isClipsWorkerCommand(std::vector<std::string> args, int port) {
  if (args.size() >= 2 && args[1] == "-B") args.erase(args.begin() + 1);
  if (args.empty()) return false;
  std::string program = args[0];
  std::replace(program.begin(), program.end(), '\\', '/');
  if (const auto slash = program.rfind('/'); slash != std::string::npos) program = program.substr(slash + 1);
  if (!isInterpreterName(program)) return false;
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  const std::string portText = std::to_string(port);
  if (rest == std::vector<std::string>{"server.py", "--port", portText}) return true;
  std::vector<std::string> earlier = {"-m", "uvicorn", "server:app", "--host", "127.0.0.1", "--port", portText};
  if (rest == earlier) return true;
  earlier.push_back("--no-access-log");
  return rest == earlier;
}

Result<platform::ProcessId> listeningWorkerPID(int port) {
  bool foreign = false;
  return listenerPID(port, foreign);
}

Status stopLegacyWorkerWithRecovery(const Context& ctx, int port, bool forced) {
  // 1-2: the listener must say it is one of our workers.
  auto status = readWorkerJSON(ctx, port, kWorkerStatusPath);
  std::string version, renderEngine, postSafety;
  if (!status || !JsonReader(*status)
                      .read("version", version)
                      .read("render_engine", renderEngine)
                      .read("post_safety", postSafety)) {
    // Nothing to stop when nothing listens at all.
    bool foreign = false;
    if (auto pid = listenerPID(port, foreign); pid && *pid == 0 && !foreign) return {};
    return Error{"Could not check the previous Clips session; try again"};
  }
  const bool knownVersion = version == kWorkerVersion || isOlderWorkerVersion(version);
  if (!knownVersion || (renderEngine != "FFmpeg" && renderEngine != "FFmpeg required") ||
      postSafety != "consent per destination") {
    return Error{"Another service is using the Clips address; it was left running"};
  }

  // 3-5: the process behind the address, run by this user.
  bool foreign = false;
  auto pid = listenerPID(port, foreign);
  if (!pid) return pid.error();
  if (foreign) return Error{kLeftRunningSession};
  if (*pid == 0) return {};
  auto ours = platform::runsAsThisUser(*pid);
  if (!ours || !*ours) return Error{kLeftRunningSession};

  // 6-7: its exact command line, read through a handle that pins the process.
  auto handle = platform::ProcessHandle::open(*pid);
  if (!handle) return Error{kOs + " did not allow access to the previous Clips session: " + handle.errorText()};
  auto args = handle->arguments();
  if (!args) return args.error();
  if (!isClipsWorkerCommand(*args, port)) {
    return Error{"The process on the Clips address is not a recognized KELO video worker; it was left running"};
  }

  // 8-9: nothing being uploaded.
  if (Status st = checkUploads(ctx, port, forced); !st) return st;

  // 10: the same process still owns the address.
  auto again = listenerPID(port, foreign);
  if (!again) return again.error();
  if (*again == 0 && !foreign) return {};
  if (*again != *pid) return Error{"The Clips listener changed; try again"};

  // 11-12: end it and wait for the address to be free.
  if (Status st = handle->terminate(); !st) {
    return Error{kOs + " could not close the previous Clips session: " + st.errorText()};
  }
  if (!handle->waitExit(kExitWait)) (void)handle->kill();
  for (int i = 0; i < kReleaseChecks; ++i) {
    auto now = listenerPID(port, foreign);
    if (!now) return now.error();
    if (*now == 0 && !foreign) return {};
    if (!ctx.sleepFor(kReleaseInterval)) return Error{ctx.err()};
  }
  return Error{"The previous Clips address has not released yet; try again"};
}

}  // namespace kelo
