// Stop requests on Linux: SIGINT and SIGTERM, blocked in every thread and read
// through a signal descriptor; SIGPIPE is ignored.

#include "platform/signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <thread>

namespace kelo::platform {

namespace {

// Turns a stop signal into one call of onStop on a watching thread. The same set is blocked by
// prepareSignals() and read by StopWatch, whose thread sleeps until a signal or its own eventfd
// wakes it.
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

// Call this before other threads start: they inherit the mask, and an unblocked thread would let
// SIGTERM end the process.
void prepareSignals() {
  std::signal(SIGPIPE, SIG_IGN);
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

struct StopWatch::State {
  int stop = ::eventfd(0, EFD_CLOEXEC);
  int signals = -1;
  std::jthread thread;
};

StopWatch::StopWatch(std::function<void()> onStop) : state_(std::make_unique<State>()) {
  const sigset_t set = stopSignals();
  state_->signals = ::signalfd(-1, &set, SFD_CLOEXEC);
  state_->thread = std::jthread([s = state_.get(), onStop = std::move(onStop)] {
    pollfd fds[2] = {{s->signals, POLLIN, 0}, {s->stop, POLLIN, 0}};
    // An interrupted poll is simply started again.
    while (::poll(fds, 2, -1) < 0) {
    }
    if (fds[0].revents & POLLIN) onStop();
  });
}

StopWatch::~StopWatch() {
  const uint64_t one = 1;
  // Wakes the thread without a signal, so the join can finish before the descriptors are closed.
  [[maybe_unused]] auto n = ::write(state_->stop, &one, sizeof one);
  state_->thread.join();
  ::close(state_->signals);
  ::close(state_->stop);
}

}  // namespace kelo::platform
