#include "base/context.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace base {

// Each state has its own lock; ending a state locks it, then its children one at
// a time (never two locks held at once), so there is no lock-order cycle.
struct Context::State {
  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;  // own deadline merged with parent's
  std::mutex mu;
  std::condition_variable cv;
  Error err;  // set once, under mu
  std::vector<std::weak_ptr<State>> children;

  void end(const Error& reason) {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = reason;
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& weak : kids) {
      if (auto kid = weak.lock()) kid->end(reason);
    }
  }

  // Deadlines are noticed here, when someone asks, rather than by a timer.
  Error currentErr() {
    {
      std::lock_guard lock(mu);
      if (err) return err;
    }
    if (deadline && Clock::now() >= *deadline) {
      end(Error::deadlineExceeded());
      std::lock_guard lock(mu);
      return err;
    }
    return {};
  }
};

Context Context::background() {
  static const auto root = std::make_shared<State>();
  return Context(root);
}

bool Context::done() const { return static_cast<bool>(err()); }

Error Context::err() const { return s_->currentErr(); }

std::optional<Clock::time_point> Context::deadline() const { return s_->deadline; }

bool Context::waitFor(Clock::duration timeout) const {
  const auto until = Clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    auto wake = until;
    if (s_->deadline) wake = std::min(wake, *s_->deadline);
    std::unique_lock lock(s_->mu);
    s_->cv.wait_until(lock, wake, [&] { return static_cast<bool>(s_->err); });
    lock.unlock();
    if (done()) return true;
    if (Clock::now() >= until) return false;
  }
}

void Context::wait() const {
  while (!waitFor(std::chrono::hours(24))) {
  }
}

CancelPair withDeadline(const Context& parent, Clock::time_point deadline) {
  auto child = std::make_shared<Context::State>();
  child->parent = parent.s_;
  child->deadline = parent.s_->deadline;
  if (deadline != Clock::time_point::max() && (!child->deadline || deadline < *child->deadline)) {
    child->deadline = deadline;
  }
  Error parentErr;
  {
    std::lock_guard lock(parent.s_->mu);
    parentErr = parent.s_->err;
    if (!parentErr) {
      auto& kids = parent.s_->children;
      std::erase_if(kids, [](const std::weak_ptr<Context::State>& w) { return w.expired(); });
      kids.push_back(child);
    }
  }
  if (parentErr) child->end(parentErr);
  return {Context(child), CancelFunc(child)};
}

void CancelFunc::operator()() const {
  if (s_) s_->end(Error::cancelled());
}

CancelPair withCancel(const Context& parent) { return withDeadline(parent, Clock::time_point::max()); }

CancelPair withTimeout(const Context& parent, Clock::duration timeout) {
  return withDeadline(parent, Clock::now() + timeout);
}

}  // namespace base
