#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "clips/python_setup.h"
#include "clips/worker_status.h"
#include "tests/temp_files.h"

using namespace kelo;
namespace fs = std::filesystem;
using namespace kelo::test;

namespace {}  // namespace

TEST(PythonSetup, DiagnosticsRedactSecretsAndKeepTheRest) {
  struct Case {
    std::string output, want;
  } cases[] = {
      {"error: key sk-proj-AbC_12-x rejected", "error: key [redacted] rejected"},
      {"SK-UPPER9 too", "[redacted] too"},
      {"Authorization: Bearer abc.def-ghi\nnext", "Authorization: [redacted]\nnext"},
      {"BEARER\ttok", "[redacted]"},
      {"bearer", "bearer"},  // no token after it
      {"fetching https://files.example/x?token=1 failed", "fetching [redacted] failed"},
      {"see HTTP://Example.COM/a, then http://b", "see [redacted] then [redacted]"},
      {"ftp://host stays; sk- alone stays", "ftp://host stays; sk- alone stays"},
      {"  \n padded output \n\t", "padded output"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(setupDiagnostics("Installing required video packages", "exit status 1", c.output),
              "Installing required video packages\n" + c.want)
        << c.output;
  }
  // No output: the error's message, redacted the same way.
  EXPECT_EQ(setupDiagnostics("Creating the Python workspace", "cannot reach https://pypi.example/simple", " \n"),
            "Creating the Python workspace\ncannot reach [redacted]");
}

TEST(PythonSetup, FailureRecordNamesTheStep) {
  setupFailure("Checking installed video packages", "exit status 1", "");
  const auto s = setupSnapshot();
  EXPECT_EQ(s.state, "failed");
  EXPECT_EQ(s.detail,
            "Checking installed video packages failed. Open Setup details below for the exact error, then choose "
            "Repair video tools.");
  EXPECT_EQ(s.diagnostics, "Checking installed video packages\nexit status 1");
}

TEST(PythonSetup, CommandsKeepTheLastOutputBytes) {
  TempDir dir{"kelo-python"};
  // 20000 bytes: 4000 "a" then 16000 "b", on standard output and error.
  auto run = runSetupCommand(Context(), dir.path, "/bin/sh", {"-c"},
                             {"head -c 4000 /dev/zero | tr '\\0' a; head -c 16000 /dev/zero | tr '\\0' b >&2"});
  ASSERT_TRUE(run.status.ok()) << run.status.errorText();
  EXPECT_EQ(run.output, std::string(16000, 'b'));

  run = runSetupCommand(Context(), dir.path, "/bin/sh", {},
                        {"-c", "echo $PYTHONUTF8$PIP_DISABLE_PIP_VERSION_CHECK; pwd; exit 3"});
  EXPECT_EQ(run.status.errorText(), "exit status 3");
  EXPECT_EQ(run.output, "11\n" + dir.path.string() + "\n");

  run = runSetupCommand(Context().withTimeout(std::chrono::milliseconds(100)), dir.path, "/bin/sleep", {}, {"5"});
  EXPECT_EQ(run.status.errorText(), "context deadline exceeded");
}

TEST(PythonSetup, CompatibleInterpreters) {
  struct Case {
    std::string output;
    bool want;
  } cases[] = {
      {R"({"major": 3, "minor": 12, "bits": 64})"
       "\n",
       true},
      {R"( {"major":3,"minor":11,"bits":64} )", true},
      {R"({"major":3,"minor":13,"bits":64})", true},
      {R"({"major":3,"minor":12,"bits":32})", false},
      {R"({"major":3,"minor":10,"bits":64})", false},
      {R"({"major":3,"minor":14,"bits":64})", false},
      {R"({"major":2,"minor":12,"bits":64})", false},
      {R"({"major":"3","minor":12,"bits":64})", false},
      {R"({"minor":12,"bits":64})", false},
      {R"([3,12,64])", false},
      {"Python 3.12.1", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(compatibleSetupPython(c.output), c.want) << c.output;
}

TEST(PythonSetup, SelectionTakesTheFirstCompatibleCandidate) {
  const std::vector<SetupPython> candidates = {
      {"/w/.venv/bin/python3", {}}, {"/usr/bin/python3.12", {}}, {"/usr/bin/python3.11", {}}};
  std::vector<std::string> probed;
  auto probe = [&](std::map<std::string, Result<std::string>> answers) {
    probed.clear();
    return [&probed, answers](const SetupPython& c) -> Result<std::string> {
      probed.push_back(c.exe);
      return answers.at(c.exe);
    };
  };
  const std::string p312 = R"({"major":3,"minor":12,"bits":64})", p311 = R"({"major":3,"minor":11,"bits":64})";

  auto chosen = selectSetupPython(candidates, probe({{"/w/.venv/bin/python3", Error{"not found"}},
                                                     {"/usr/bin/python3.12", p312},
                                                     {"/usr/bin/python3.11", p311}}));
  ASSERT_TRUE(chosen.ok());
  EXPECT_EQ(chosen->exe, "/usr/bin/python3.12");
  EXPECT_EQ(probed.size(), 2u);

  // Only a 32-bit interpreter.
  const std::string p32 = R"({"major":3,"minor":12,"bits":32})";
  chosen = selectSetupPython(candidates, probe({{"/w/.venv/bin/python3", Error{"not found"}},
                                                {"/usr/bin/python3.12", p32},
                                                {"/usr/bin/python3.11", Error{"exit status 1"}}}));
  ASSERT_FALSE(chosen.ok());
  EXPECT_EQ(chosen.errorText().rfind("KELO needs 64-bit Python 3.11, 3.12 or 3.13. ", 0), 0u);
  EXPECT_TRUE(chosen.errorText().ends_with(
      " A 32-bit, missing or unsupported interpreter cannot install these video packages."));
}

TEST(PythonSetup, PrivateInterpreterIsTheNewestVerifiedRepair) {
  TempDir w;
  // Nothing yet: the .venv path, even though it does not exist.
  EXPECT_EQ(privateClipsPython(w.path), (w.path / ".venv/bin/python3").string());

  w.file(".venv-repair-1700000000000000000/bin/python3");
  w.file(".venv-repair-1700000000000000000/.kelo-ready", "verified\n");
  w.file(".venv-repair-1800000000000000000/bin/python3");
  w.file(".venv-repair-1800000000000000000/.kelo-ready", "verified\n");
  w.file(".venv-repair-1900000000000000000/bin/python3");                // unfinished: no marker
  w.file(".venv-repair-2000000000000000000/.kelo-ready", "verified\n");  // no interpreter
  EXPECT_EQ(privateClipsPython(w.path), (w.path / ".venv-repair-1800000000000000000/bin/python3").string());

  const auto candidates = setupPythonCandidates(w.path);
  ASSERT_FALSE(candidates.empty());
  EXPECT_EQ(candidates.front(), (SetupPython{(w.path / ".venv-repair-1800000000000000000/bin/python3").string(), {}}));

  const std::string included = std::string(kRuntimeFolder) + "/python/bin/python3";
  w.file(included);
  EXPECT_EQ(privateClipsPython(w.path), (w.path / included).string());
}
