#include "support/context.h"

#include <map>
#include <thread>
#include <vector>

namespace kelo {

struct Context::State {
  std::mutex m;
  std::condition_variable cv;
  bool canceled = false;
  std::optional<TimePoint> deadline;
  std::map<unsigned long, std::function<void()>> subs;
  unsigned long nextId = 1;
  // While cancel() runs callbacks outside the lock: which thread runs them.
  bool running = false;
  std::thread::id runner;
  std::shared_ptr<State> parent;
  unsigned long parentSub = 0;

  ~State() {
    if (parent) unsubscribe(*parent, parentSub);
  }

  static unsigned long subscribe(State& s, std::function<void()> fn) {
    std::lock_guard<std::mutex> g(s.m);
    if (s.canceled) return 0;
    const unsigned long id = s.nextId++;
    s.subs.emplace(id, std::move(fn));
    return id;
  }

  static void unsubscribe(State& s, unsigned long id) {
    if (id == 0) return;
    std::unique_lock<std::mutex> lk(s.m);
    if (s.subs.erase(id) > 0) return;
    // The callback may be running right now: wait for it unless this very
    // thread is the one running it.
    if (s.running && s.runner != std::this_thread::get_id()) {
      s.cv.wait(lk, [&] { return !s.running; });
    }
  }

  void cancel() {
    std::map<unsigned long, std::function<void()>> fire;
    {
      std::lock_guard<std::mutex> g(m);
      if (canceled) return;
      canceled = true;
      fire.swap(subs);
      running = true;
      runner = std::this_thread::get_id();
    }
    cv.notify_all();
    for (auto& [id, fn] : fire) fn();
    {
      std::lock_guard<std::mutex> g(m);
      running = false;
    }
    cv.notify_all();
  }
};

Context::Context() : s_(std::make_shared<State>()) {}

Context Context::withCancel() const {
  auto child = std::make_shared<State>();
  child->deadline = deadline();
  std::weak_ptr<State> weak = child;
  child->parent = s_;
  child->parentSub = State::subscribe(*s_, [weak] {
    if (auto c = weak.lock()) c->cancel();
  });
  if (child->parentSub == 0) child->cancel();
  return Context(child);
}

Context Context::withDeadline(TimePoint t) const {
  Context c = withCancel();
  if (!c.s_->deadline || t < *c.s_->deadline) c.s_->deadline = t;
  return c;
}

Context Context::withTimeout(Clock::duration d) const { return withDeadline(Clock::now() + d); }

void Context::cancel() const { s_->cancel(); }

bool Context::done() const { return !err().empty(); }

std::string Context::err() const {
  std::lock_guard<std::mutex> g(s_->m);
  if (s_->canceled) return kCanceled;
  if (s_->deadline && Clock::now() >= *s_->deadline) return kDeadlineExceeded;
  return {};
}

std::optional<Context::TimePoint> Context::deadline() const {
  std::lock_guard<std::mutex> g(s_->m);
  return s_->deadline;
}

Context::Subscription Context::onDone(std::function<void()> fn) const {
  const unsigned long id = State::subscribe(*s_, std::move(fn));
  if (id == 0) return {};
  return Subscription(std::weak_ptr<void>(std::static_pointer_cast<void>(s_)), id);
}

bool Context::sleepFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  std::unique_lock<std::mutex> lk(s_->m);
  const bool capped = s_->deadline && *s_->deadline < until;
  if (capped) until = *s_->deadline;
  s_->cv.wait_until(lk, until, [&] { return s_->canceled; });
  return !s_->canceled && !capped;
}

Context::Subscription::Subscription(std::weak_ptr<void> state, unsigned long id) : state_(std::move(state)), id_(id) {}

Context::Subscription::Subscription(Subscription&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) { o.id_ = 0; }

Context::Subscription& Context::Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

Context::Subscription::~Subscription() { reset(); }

void Context::Subscription::reset() {
  if (id_ == 0) return;
  if (auto s = state_.lock()) {
    Context::State::unsubscribe(*std::static_pointer_cast<Context::State>(s), id_);
  }
  id_ = 0;
  state_.reset();
}

}  // namespace kelo
