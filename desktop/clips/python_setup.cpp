#include "clips/python_setup.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>

#include "clips/media_engine.h"
#include "clips/worker_status.h"
#include "platform/child_process.h"
#include "support/files.h"
#include "support/json.h"
#include "support/utf8.h"

namespace kelo {

namespace {

constexpr auto kJobLimit = std::chrono::seconds(600);
constexpr auto kProbeLimit = std::chrono::seconds(8);
constexpr const char* kRepairPrefix = ".venv-repair-";
constexpr const char* kReadyMarker = ".kelo-ready";
constexpr const char* kVersionProbe =
    "import sys, struct, json; print(json.dumps({'major':sys.version_info.major,'minor':sys.version_info.minor,"
    "'bits':struct.calcsize('P')*8}))";
constexpr const char* kVerified = "Video tools verified. Opening your studio…";

std::string envPython(const std::string& envDir) { return files::join(files::join(envDir, "bin"), "python3"); }

std::string includedPython(const std::string& workerDir) {
  return envPython(files::join(files::join(workerDir, kRuntimeFolder), "python"));
}

std::string exitText(const ExitStatus& s) {
  if (s.signal) return "signal: " + std::string(::strsignal(s.signal));
  return "exit status " + std::to_string(s.code);
}

}  // namespace

std::string privateClipsPython(const std::string& workerDir) {
  if (const auto included = includedPython(workerDir); files::isFile(included)) return included;
  std::vector<std::string> verified;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(workerDir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(kRepairPrefix, 0) != 0) continue;
    const std::string env = files::join(workerDir, name);
    if (files::isFile(files::join(env, kReadyMarker)) && files::isFile(envPython(env))) verified.push_back(name);
  }
  if (!verified.empty()) return envPython(files::join(workerDir, *std::max_element(verified.begin(), verified.end())));
  return envPython(files::join(workerDir, ".venv"));
}

std::vector<SetupPython> setupPythonCandidates(const std::string& workerDir) {
  std::vector<SetupPython> out{{privateClipsPython(workerDir), {}}};
  for (const char* name : {"python3.12", "python3.11", "python3.13", "python3", "python"}) {
    if (auto path = findProgram(name); !path.empty()) out.push_back({path, {}});
  }
  return out;
}

bool compatibleSetupPython(const std::string& probeOutput) {
  const auto value = parseJson(utf8::trimSpace(probeOutput));
  if (!value || !value->is_object()) return false;
  auto number = [&](const char* key) -> int64_t {
    const auto it = value->find(key);
    if (it == value->end()) return -1;
    return jsonInteger(*it).value_or(-1);
  };
  const int64_t minor = number("minor");
  return number("major") == 3 && (minor == 11 || minor == 12 || minor == 13) && number("bits") == 64;
}

Result<SetupPython> selectSetupPython(const std::vector<SetupPython>& candidates, const PythonProbe& probe) {
  for (const auto& c : candidates) {
    const auto output = probe(c);
    if (output && compatibleSetupPython(*output)) return c;
  }
  return Error{
      "KELO needs 64-bit Python 3.11, 3.12 or 3.13. Install 64-bit Python 3.12 from python.org/downloads, then "
      "choose Repair video tools. A 32-bit, missing or unsupported interpreter cannot install these video packages."};
}

PythonProbe runVersionProbe(const Context& ctx, const std::string& workerDir) {
  return [ctx, workerDir](const SetupPython& c) -> Result<std::string> {
    auto run = runSetupCommand(ctx.withTimeout(kProbeLimit), workerDir, c.exe, c.prefix, {"-c", kVersionProbe});
    if (!run.status) return run.status.error();
    return run.output;
  };
}

SetupRun runSetupCommand(const Context& ctx, const std::string& cwd, const std::string& exe,
                         const std::vector<std::string>& prefix, const std::vector<std::string>& args) {
  ProcessSpec command;
  command.argv.push_back(exe);
  command.argv.insert(command.argv.end(), prefix.begin(), prefix.end());
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.cwd = cwd;
  command.env = environmentWith({"PYTHONUTF8=1", "PIP_DISABLE_PIP_VERSION_CHECK=1"});
  command.capture = true;
  command.captureLimit = kSetupOutputLimit;
  auto child = ChildProcess::start(command);
  if (!child) return {{}, child.error()};
  auto status = child->wait(ctx);
  SetupRun run{child->output(), {}};
  if (!status) {
    run.status = status.error();
  } else if (!status->success()) {
    run.status = Error{exitText(*status)};
  }
  return run;
}

std::string setupDiagnostics(const std::string& step, const std::string& error, const std::string& output) {
  static const std::regex secret(R"(sk-[A-Za-z0-9_-]+|bearer\s+\S+|https?://\S+)",
                                 std::regex::ECMAScript | std::regex::icase);
  std::string text = utf8::trimSpace(output);
  if (text.empty()) text = error;
  return step + "\n" + std::regex_replace(text, secret, "[redacted]");
}

void setupFailure(const std::string& step, const std::string& error, const std::string& output) {
  setupRecord({"failed",
               step + " failed. Open Setup details below for the exact error, then choose Repair video tools.",
               setupDiagnostics(step, error, output)});
}

void runPythonSetup(const Context& ctx, const std::string& workerDir) {
  auto run = [&](const std::string& exe, const std::vector<std::string>& prefix, const std::vector<std::string>& args) {
    return runSetupCommand(ctx, workerDir, exe, prefix, args);
  };
  auto mediaProgress = [](const std::string& text) { setupReport("running", text); };

  if (!files::isFile(files::join(workerDir, "requirements.txt"))) {
    setupReport("failed", "Video tools are missing. Install the complete KELO package, then try again.");
    return;
  }

  if (const auto included = includedPython(workerDir); files::isFile(included)) {
    if (auto probe = run(included, {}, {"-B", "-c", kImportProbe}); !probe.status) {
      setupFailure("Checking included video tools", probe.status.errorText(), probe.output);
      return;
    }
    if (Status st = ensureMediaTools(ctx, mediaProgress); !st) {
      setupFailure("Checking included video engine", st.errorText(), "");
      return;
    }
    setupReport("ready", "Included video tools verified. Opening your studio…");
    return;
  }

  auto chosen = selectSetupPython(setupPythonCandidates(workerDir), runVersionProbe(ctx, workerDir));
  if (!chosen) {
    setupFailure("Finding compatible Python", chosen.errorText(), "");
    return;
  }
  if (Status st = ensureMediaTools(ctx, mediaProgress); !st) {
    setupFailure("Preparing the video engine", st.errorText(), "");
    return;
  }
  if (chosen->exe == privateClipsPython(workerDir)) {
    if (run(chosen->exe, chosen->prefix, {"-c", kImportProbe}).status) {
      setupReport("ready", kVerified);
      return;
    }
  }

  setupReport("running", "Creating a fresh private video workspace…");
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string env = files::join(workerDir, kRepairPrefix + std::to_string(nanos));
  if (auto made = run(chosen->exe, chosen->prefix, {"-m", "venv", env}); !made.status) {
    setupFailure("Creating the Python workspace", made.status.errorText(), made.output);
    return;
  }

  // A wheels folder shipped beside the worker makes the install work offline.
  std::vector<std::string> source;
  if (const auto wheels = files::join(workerDir, "wheels"); files::isDir(wheels)) {
    source = {"--no-index", "--find-links", wheels};
  }
  auto pipInstall = [&](std::vector<std::string> args) {
    std::vector<std::string> all{"-m", "pip", "install"};
    all.insert(all.end(), source.begin(), source.end());
    all.insert(all.end(), args.begin(), args.end());
    return all;
  };
  const struct {
    const char* name;
    std::vector<std::string> args;
  } steps[] = {
      {"Repairing the private package installer", {"-m", "ensurepip", "--upgrade"}},
      {"Updating the private package installer", pipInstall({"--upgrade", "--timeout", "30", "--retries", "2", "pip"})},
      {"Installing required video packages",
       pipInstall({"--only-binary=:all:", "--timeout", "30", "--retries", "2", "-r", "requirements.txt"})},
      {"Checking installed video packages", {"-c", kImportProbe}},
  };
  const std::string python = envPython(env);
  for (const auto& step : steps) {
    setupReport("running", std::string(step.name) + "…");
    if (auto r = run(python, {}, step.args); !r.status) {
      setupFailure(step.name, r.status.errorText(), r.output);
      return;
    }
  }
  if (Status st = files::atomicWrite(files::join(env, kReadyMarker), "verified\n", 0600); !st) {
    setupFailure("Activating the verified video workspace", st.errorText(), "");
    return;
  }
  setupReport("ready", kVerified);
}

Status openClipsSetup() {
  const bool started = startSetupJob("Checking your video workspace…", [](const Context& parent) {
    runPythonSetup(parent.withTimeout(kJobLimit), workerDirectory());
  });
  if (!started) return Error{"Video tools are already installing. Progress appears in KELO Clips."};
  return {};
}

}  // namespace kelo
