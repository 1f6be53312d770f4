#pragma once
// The clips worker's Python environment: finding the private interpreter,
// choosing a compatible Python on the machine, and the background job that
// builds and verifies a fresh private environment with the worker's
// packages (from the wheels folder beside the worker when the package
// carries one, without reaching any index).

#include <functional>
#include <string>
#include <vector>

#include "support/context.h"
#include "support/result.h"

namespace kelo {

// Output kept of one setup command (its end).
inline constexpr size_t kSetupOutputLimit = 16000;

// One interpreter candidate: the program and the arguments put before every
// argument list.
struct SetupPython {
  std::string exe;
  std::vector<std::string> prefix;
  bool operator==(const SetupPython&) const = default;
};

// The included runtime's interpreter, else the newest verified repair
// environment's, else the `.venv` one (whether or not it exists).
std::string privateClipsPython(const std::string& workerDir);

// The private interpreter, then the versioned and plain interpreters found on
// the search path.
std::vector<SetupPython> setupPythonCandidates(const std::string& workerDir);

// Whether the version probe's output names a 64-bit Python 3.11 to 3.13.
bool compatibleSetupPython(const std::string& probeOutput);

// Runs the version probe of one candidate: its output, or an error.
using PythonProbe = std::function<Result<std::string>(const SetupPython&)>;
Result<SetupPython> selectSetupPython(const std::vector<SetupPython>& candidates, const PythonProbe& probe);
// The probe that runs the candidate (8 seconds at most).
PythonProbe runVersionProbe(const Context& ctx, const std::string& workerDir);

// One command of the setup: its combined output (the last 16000 bytes) and
// whether it succeeded.
struct SetupRun {
  std::string output;
  Status status;
};
SetupRun runSetupCommand(const Context& ctx, const std::string& cwd, const std::string& exe,
                         const std::vector<std::string>& prefix, const std::vector<std::string>& args);

// "step\n" and the trimmed output (or the error when there is none), with
// keys, bearer tokens and web addresses replaced by "[redacted]".
std::string setupDiagnostics(const std::string& step, const std::string& error, const std::string& output);
// Records a failed step in the setup status.
void setupFailure(const std::string& step, const std::string& error, const std::string& output);

// Starts the Python environment job unless a setup job is running.
Status openClipsSetup();

// The job itself, run on the caller's thread (the setup program and scripts
// reuse it): reports every step into the setup status.
void runPythonSetup(const Context& ctx, const std::string& workerDir);

}  // namespace kelo
