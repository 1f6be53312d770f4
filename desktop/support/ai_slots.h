#pragma once
// A counting semaphore whose wait ends when the caller's context ends.

#include <condition_variable>
#include <mutex>
#include <optional>

#include "support/context.h"

namespace kelo {

class Slots {
 public:
  explicit Slots(int count) : free_(count) {}
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;

  // A held slot, given back when destroyed.
  class Permit {
   public:
    Permit(Permit&& o) noexcept : owner_(o.owner_) { o.owner_ = nullptr; }
    Permit& operator=(Permit&&) = delete;
    Permit(const Permit&) = delete;
    ~Permit() {
      if (owner_) owner_->release();
    }

   private:
    friend class Slots;
    explicit Permit(Slots* owner) : owner_(owner) {}
    Slots* owner_;
  };

  // Waits for a free slot; nothing when the context ends first.
  std::optional<Permit> acquire(const Context& ctx) {
    std::unique_lock<std::mutex> lk(m_);
    if (!ctx.wait(lk, cv_, [&] { return free_ > 0; })) return std::nullopt;
    if (ctx.done()) return std::nullopt;
    --free_;
    return Permit(this);
  }

  int available() {
    std::lock_guard<std::mutex> g(m_);
    return free_;
  }

 private:
  void release() {
    {
      std::lock_guard<std::mutex> g(m_);
      ++free_;
    }
    cv_.notify_all();
  }

  std::mutex m_;
  std::condition_variable cv_;
  int free_;
};

}  // namespace kelo
