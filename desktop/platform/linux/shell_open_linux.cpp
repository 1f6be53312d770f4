// Opening web links on Linux: xdg-open with the address as its one argument.

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "platform/child_process.h"
#include "platform/shell_open.h"
#include "platform/texts.h"

namespace kelo::platform {

namespace {

// Openers that were still running when openExternal stopped waiting: some
// browsers keep xdg-open in their foreground until they close. Each later
// call reaps the ones that have ended.
class RunningOpeners {
 public:
  void add(ProcessHandle opener) {
    std::lock_guard<std::mutex> g(mu_);
    openers_.push_back(std::move(opener));
  }
  void reap() {
    std::lock_guard<std::mutex> g(mu_);
    std::erase_if(openers_, [](const ProcessHandle& p) { return p.reap().has_value() || !p.alive(); });
  }

 private:
  std::mutex mu_;
  std::vector<ProcessHandle> openers_;
};

RunningOpeners& runningOpeners() {
  static RunningOpeners openers;
  return openers;
}

// How long the opener may take to say that it failed; one still running
// after this has started the browser.
constexpr auto kOpenerWait = std::chrono::milliseconds(5000);

Error failed(int code) { return Error{fmt::format(fmt::runtime(texts::kOpenLinkFailed), code)}; }

}  // namespace

Status openExternal(const std::string& address) {
  runningOpeners().reap();
  // A session of its own: the browser it starts must outlive this request.
  auto child = ChildProcess::start({.argv = {"xdg-open", address}, .cwd = "/", .newSession = true});
  if (!child) return failed(127);

  ProcessHandle opener = child->release();
  if (!opener.waitExit(kOpenerWait)) {
    runningOpeners().add(std::move(opener));
    return Status::success();
  }
  // The opener has ended; this only collects its exit status.
  const auto status = opener.reap(true);
  if (!status) return failed(-1);
  if (status->success()) return Status::success();
  return failed(status->code);
}

}  // namespace kelo::platform
