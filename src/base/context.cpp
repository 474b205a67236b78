#include "base/context.h"

#include <algorithm>
#include <condition_variable>
#include <vector>

#include "base/mutex.h"

namespace base {

// One node of the tree. Each has its own lock; ending a node locks it, then its
// children one at a time (never two locks held at once), so there is no lock-order
// cycle. `parent` and `deadline` are fixed at creation and read without the lock.
struct Context::State {
  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;  // own deadline merged with parent's
  Mutex mu;
  std::condition_variable_any cv;
  Error err GUARDED_BY(mu);  // set once
  std::vector<std::weak_ptr<State>> children GUARDED_BY(mu);

  void end(const Error& reason) EXCLUDES(mu) {
    std::vector<std::weak_ptr<State>> kids;
    {
      MutexLock lock(mu);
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
  Error currentErr() EXCLUDES(mu) {
    {
      MutexLock lock(mu);
      if (err) return err;
    }
    if (deadline && Clock::now() >= *deadline) {
      end(Error::deadlineExceeded());
      MutexLock lock(mu);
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
    {
      MutexLock lock(s_->mu);
      while (!s_->err && s_->cv.wait_until(s_->mu, wake) == std::cv_status::no_timeout) {
      }
    }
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
    MutexLock lock(parent.s_->mu);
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
