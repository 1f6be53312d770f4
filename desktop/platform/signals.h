#pragma once
// How the program hears the system ask it to stop (an interrupt from the
// terminal, a request to terminate), and the signals it never wants.

#include <functional>
#include <memory>

namespace kelo::platform {

// Call first thing on the main thread, before any other thread starts: a
// broken pipe no longer ends the program, and the stop requests are kept
// away from every thread, to be heard only by a StopWatch.
void prepareSignals();

// While alive, runs onStop (on a thread of its own) when the system asks the
// program to stop.
class StopWatch {
 public:
  explicit StopWatch(std::function<void()> onStop);
  StopWatch(const StopWatch&) = delete;
  StopWatch& operator=(const StopWatch&) = delete;
  ~StopWatch();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kelo::platform
