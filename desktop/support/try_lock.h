#pragma once
// A lock that is taken only when free: a second caller is refused at once
// instead of waiting (worker launch, update installation).

#include <mutex>

namespace kelo {

class TryLock {
 public:
  explicit TryLock(std::mutex& m) : lk_(m, std::try_to_lock) {}
  bool held() const { return lk_.owns_lock(); }
  explicit operator bool() const { return held(); }

 private:
  std::unique_lock<std::mutex> lk_;
};

}  // namespace kelo
