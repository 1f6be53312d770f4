// The disconnect watcher: one thread polls the sockets of the requests that
// asked for it and cancels a request's context as soon as its client hangs up.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "support/http_watcher.h"

namespace kelo::http {

HangupWatcher::HangupWatcher() : efd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), thread_([this] { run(); }) {}

HangupWatcher::~HangupWatcher() {
  {
    std::lock_guard<std::mutex> g(m_);
    stop_ = true;
  }
  wake();
  thread_.join();
  ::close(efd_);
}

void HangupWatcher::add(int fd, Context ctx) {
  {
    std::lock_guard<std::mutex> g(m_);
    watched_.insert_or_assign(fd, Entry{std::move(ctx), ++generation_});
  }
  wake();
}

void HangupWatcher::remove(int fd) {
  {
    std::lock_guard<std::mutex> g(m_);
    watched_.erase(fd);
  }
  wake();
}

void HangupWatcher::wake() {
  const uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(efd_, &one, sizeof one);
}

void HangupWatcher::run() {
  std::vector<pollfd> fds;
  std::vector<unsigned long> gens;
  for (;;) {
    fds.assign(1, pollfd{efd_, POLLIN, 0});
    gens.assign(1, 0);
    {
      std::lock_guard<std::mutex> g(m_);
      if (stop_) return;
      for (const auto& [fd, e] : watched_) {
        fds.push_back(pollfd{fd, POLLRDHUP, 0});
        gens.push_back(e.generation);
      }
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents) {
      uint64_t v;
      [[maybe_unused]] auto n = ::read(efd_, &v, sizeof v);
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR))) continue;
      std::optional<Context> gone;
      {
        std::lock_guard<std::mutex> g(m_);
        auto it = watched_.find(fds[i].fd);
        if (it != watched_.end() && it->second.generation == gens[i]) {
          gone = it->second.ctx;
          watched_.erase(it);
        }
      }
      if (gone) gone->cancel();
    }
  }
}

}  // namespace kelo::http
