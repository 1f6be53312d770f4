#include <gtest/gtest.h>

#include "clips/worker_stop.h"

using namespace kelo;

TEST(WorkerStop, RecognisesOnlyTheExactWorkerCommandLine) {
  // The command line of earlier versions, still recognised.
  const std::vector<std::string> base = {"-m", "uvicorn", "server:app", "--host", "127.0.0.1", "--port", "8765"};
  auto with = [&](std::vector<std::string> head, std::vector<std::string> tail = {}) {
    head.insert(head.end(), base.begin(), base.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  struct Case {
    std::vector<std::string> args;
    bool want;
  } cases[] = {
      {with({"/opt/kelo/clips-worker/.venv/bin/python3", "-B"}, {"--no-access-log"}), true},
      {with({"python3"}), true},  // no -B, no last argument
      {with({"/usr/bin/python3.11", "-B"}), true},
      {with({"/usr/bin/PYTHON"}), true},
      {with({"C:\\Python\\python"}, {"--no-access-log"}), true},
      {with({"python3", "-B"}, {"--no-access-log", "--reload"}), false},  // an extra argument
      {with({"python3"}, {"--reload"}), false},
      {with({"python3", "-B", "-B"}), false},
      {with({"python2"}), false},
      {with({"python3.x"}), false},
      {with({"/usr/bin/bash"}), false},
      {{"python3", "-m", "uvicorn", "server:app", "--host", "127.0.0.1", "--port", "8766"}, false},
      {{"python3", "-m", "uvicorn", "server:app", "--host", "0.0.0.0", "--port", "8765"}, false},
      {{"python3", "-m", "uvicorn", "other:app", "--host", "127.0.0.1", "--port", "8765"}, false},
      {{"python3"}, false},
      {{}, false},
      // This version's command line.
      {{"/opt/kelo/clips-worker/.venv/bin/python3", "-B", "server.py", "--port", "8765"}, true},
      {{"python3", "server.py", "--port", "8765"}, true},
      {{"python3", "-B", "server.py", "--port", "8766"}, false},
      {{"python3", "-B", "server.py"}, false},
      {{"python3", "-B", "server.py", "--port", "8765", "--reload"}, false},
      {{"python3", "-B", "other.py", "--port", "8765"}, false},
      {{"python3", "-B", "/tmp/server.py", "--port", "8765"}, false},
      {{"/usr/bin/bash", "server.py", "--port", "8765"}, false},
      {{"python3", "-B", "-B", "server.py", "--port", "8765"}, false},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(isClipsWorkerCommand(c.args, 8765), c.want) << shown;
  }
}
