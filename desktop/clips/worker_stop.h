#pragma once
// Stopping a clips worker that listens on the worker address, only after
// proving that it is a worker of ours, run by this user with the exact worker
// command line, and not uploading anything. Any doubt leaves it running.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "support/context.h"
#include "support/http_client.h"
#include "support/json.h"
#include "support/result.h"

namespace kelo {

// GET http://127.0.0.1:port + path with a limit for the whole exchange and a
// cap on the body. Only a transport failure is an error; any status is a
// response.
Result<http::ClientResponse> workerGet(const Context& ctx, int port, std::string_view path,
                                       std::chrono::milliseconds limit, size_t maxBytes);

// GET a worker reply that must be 200 with a JSON body (2 MiB at most, 4
// seconds). Another status: "Clips check returned HTTP <status>".
Result<Json> readWorkerJSON(const Context& ctx, int port, std::string_view path);

// Whether an argument list is exactly a worker's command line for port, with
// "-B" optional: `python -B server.py --port <port>` (this version), or
// `python -B -m uvicorn server:app --host 127.0.0.1 --port <port>
// --no-access-log` with the last argument optional (earlier versions).
bool isClipsWorkerCommand(std::vector<std::string> args, int port);

// The process listening on 127.0.0.1:port, or 0.
Result<platform::ProcessId> listeningWorkerPID(int port);

// Stops the worker on 127.0.0.1:port. Success means nothing listens there any
// more. In forced mode a current worker is stopped too and a failed queue
// check does not prevent the stop.
Status stopLegacyWorkerWithRecovery(const Context& ctx, int port, bool forced);

}  // namespace kelo
