// Cancellation contexts: a tree of handles that end by cancellation or deadline.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace base {

using Clock = std::chrono::steady_clock;

// A cheap, copyable handle on a cancellation state. A context ends when it is
// cancelled, when its deadline passes, or when its parent ends; after that err()
// returns Error::cancelled() or Error::deadlineExceeded(). All members are
// thread-safe. Deadlines are evaluated when asked, so no timer thread exists.
class Context {
 public:
  // A root that never ends.
  static Context background();

  bool done() const;
  // Empty while the context is alive.
  Error err() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> deadline() const;
  // Blocks until the context ends or `timeout` passes; true when it ended.
  bool waitFor(Clock::duration timeout) const;
  // Blocks until the context ends.
  void wait() const;

  struct State;

 private:
  friend class CancelFunc;
  friend struct CancelPair withDeadline(const Context& parent, Clock::time_point deadline);
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Ends its context with Error::cancelled(); calling it again does nothing.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;
  explicit operator bool() const { return static_cast<bool>(s_); }

 private:
  friend struct CancelPair withDeadline(const Context& parent, Clock::time_point deadline);
  explicit CancelFunc(std::shared_ptr<Context::State> s) : s_(std::move(s)) {}
  std::shared_ptr<Context::State> s_;
};

struct CancelPair {
  Context ctx;
  CancelFunc cancel;
};

// A child that ends with its parent or when `cancel` is called.
CancelPair withCancel(const Context& parent);
// A child that also ends at `deadline` (with Error::deadlineExceeded()).
CancelPair withDeadline(const Context& parent, Clock::time_point deadline);
CancelPair withTimeout(const Context& parent, Clock::duration timeout);

}  // namespace base
