#pragma once
// Cancellable contexts with optional deadlines. Every blocking operation takes
// one; waits end as soon as the context ends. A context ends when it or one of
// its parents is cancelled ("context canceled") or when its deadline passes
// ("context deadline exceeded").

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kelo {

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  static constexpr const char* kCanceled = "context canceled";
  static constexpr const char* kDeadlineExceeded = "context deadline exceeded";

  // A context that never ends.
  Context();

  Context withCancel() const;
  Context withTimeout(Clock::duration d) const;
  Context withDeadline(TimePoint t) const;

  // Ends this context and every context derived from it.
  void cancel() const;

  bool done() const;
  // "" while running, else why the context ended.
  std::string err() const;
  std::optional<TimePoint> deadline() const;

  // Keeps a callback registered until destroyed; destruction waits for a
  // callback that is running on another thread.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&&) noexcept;
    Subscription& operator=(Subscription&&) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription();

   private:
    friend class Context;
    Subscription(std::weak_ptr<void> state, unsigned long id);
    void reset();
    std::weak_ptr<void> state_;
    unsigned long id_ = 0;
  };

  // Runs fn once, on the thread that cancels the context (directly or through
  // a parent). Deadlines do not run callbacks: code that waits must also wait
  // no longer than deadline(). Nothing runs if the context has already been
  // cancelled: check done() after subscribing.
  Subscription onDone(std::function<void()> fn) const;

  // Sleeps for d; false when the context ended first.
  bool sleepFor(Clock::duration d) const;

  // Waits on cv (with lk held) until pred() holds or the context ends; returns pred().
  template <class Pred>
  bool wait(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Pred pred) const {
    std::mutex* m = lk.mutex();
    auto sub = onDone([m, &cv] {
      { std::lock_guard<std::mutex> g(*m); }
      cv.notify_all();
    });
    const auto dl = deadline();
    while (!pred()) {
      if (done()) return pred();
      if (dl) {
        cv.wait_until(lk, *dl);
      } else {
        cv.wait(lk);
      }
    }
    return true;
  }

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace kelo
