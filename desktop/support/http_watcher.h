#pragma once
// The HTTP server's disconnect watcher. Nothing outside the server includes
// this header.

#include <map>
#include <mutex>
#include <thread>

#include "support/context.h"

namespace kelo::http {

class HangupWatcher {
 public:
  HangupWatcher();
  ~HangupWatcher();
  HangupWatcher(const HangupWatcher&) = delete;
  HangupWatcher& operator=(const HangupWatcher&) = delete;

  // Watches fd until removed; its client hanging up cancels ctx.
  void add(int fd, Context ctx);
  void remove(int fd);

 private:
  struct Entry {
    Context ctx;
    unsigned long generation;
  };

  void wake();
  void run();

  int efd_;
  std::mutex m_;
  bool stop_ = false;
  unsigned long generation_ = 0;
  std::map<int, Entry> watched_;
  std::thread thread_;
};

}  // namespace kelo::http
