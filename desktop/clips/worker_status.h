#pragma once
// What the clips worker supervision shares: the worker's address and
// versions, its folder beside the program, the import probe that proves an
// interpreter can run it, and the one setup status record into which the
// background setup jobs report.

#include <array>
#include <functional>
#include <string>
#include <string_view>

#include "kelo/worker_identity.h"
#include "support/context.h"
#include "support/json.h"

namespace kelo {

inline constexpr const char* kWorkerStatusPath = "/api/status";
// Workers of these versions may be stopped and replaced by the current one.
inline constexpr std::array<std::string_view, 16> kOlderWorkerVersions = {
    "0.3.0", "0.4.0", "0.5.0", "0.6.0", "0.6.1", "0.6.2",  "0.6.3",  "0.6.4",
    "0.6.5", "0.6.6", "0.6.7", "0.6.8", "0.6.9", "0.6.10", "0.6.11", "0.6.12"};
// Run as `python -c kImportProbe`: exit status 0 proves time-zone data, every
// package the worker imports and the deno runtime.
inline constexpr const char* kImportProbe =
    "from zoneinfo import ZoneInfo; ZoneInfo('America/Los_Angeles'); import fastapi, uvicorn, multipart, "
    "openai, boto3, requests, cryptography, dotenv, yt_dlp, deno, yt_dlp_ejs, cv2; deno.find_deno_bin()";

bool isOlderWorkerVersion(std::string_view version);

// The `clips-worker` folder beside the running program file.
std::string workerDirectory();
// Whether the worker's entry file `server.py` is a regular file there.
bool workerAvailable();

struct SetupStatus {
  std::string state;        // "", "running", "ready" or "failed"
  std::string detail;       // one line for the user
  std::string diagnostics;  // failure details; left out of JSON when empty
};

// A copy of the record, taken under its lock.
SetupStatus setupSnapshot();
// Replaces the record; diagnostics become empty.
void setupReport(std::string_view state, std::string_view detail);
// Replaces the whole record (a failure with its diagnostics).
void setupRecord(SetupStatus status);
OrderedJson setupJson(const SetupStatus& status);

// The job start guard: unless a job is running, marks the record "running"
// with firstDetail and runs job on a background thread; false when a job is
// already running (nothing is started then). The job gets a context that
// ends when the program stops; it must leave the record "ready" or "failed".
bool startSetupJob(std::string_view firstDetail, std::function<void(const Context&)> job);
// Cancels a running setup job and waits for its thread (the shutdown order).
void stopSetupJob();

}  // namespace kelo
