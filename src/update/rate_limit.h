// A download budget in bytes per second, shared by every transfer of the launcher.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace update {

// A token bucket that every transfer draws from before it hands received bytes on, so
// that all connections of a download together stay within one rate, however many run
// at once. Draws are served in the order they were made, each paid from the budget
// as it accrues, so no transfer starves while others run. The rate is read on every
// look at the budget: a change applies to draws already waiting, within a wait slice.
// The bucket starts empty and saves up at most a tenth of a second's worth, so
// neither the start nor a pause makes a burst.
//
// Thread-safe: any number of threads may draw at once and any thread may change the
// rate. A draw blocks only its own thread, never while holding the lock.
class RateLimiter {
 public:
  using Clock = base::Clock;
  // Tests replace the clock and the wait; the wait returns true when `ctx` ended.
  using NowFunc = std::function<Clock::time_point()>;
  using WaitFunc = std::function<bool(const base::Context& ctx, Clock::duration d)>;
  // A draw's place: the budget has paid for it once this many bytes have accrued.
  using Ticket = std::uint64_t;

  // The longest single wait, so that a new rate and a cancellation are seen in time.
  static constexpr Clock::duration kWaitSlice = std::chrono::milliseconds(100);

  explicit RateLimiter(std::int64_t bytesPerSecond = 0, NowFunc now = {}, WaitFunc wait = {});
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // 0 (or less): no limit.
  void setRate(std::int64_t bytesPerSecond);
  std::int64_t rate() const { return rate_.load(std::memory_order_relaxed); }

  // Blocks until `bytes` may pass. Fails only when `ctx` ends first (with its error);
  // the bytes stay drawn then.
  base::Error acquire(const base::Context& ctx, std::size_t bytes) EXCLUDES(mu_);

  // acquire in two steps: take a place in the queue, then ask how long until it is
  // paid for (zero: now, and at once while there is no limit).
  Ticket reserve(std::size_t bytes) EXCLUDES(mu_);
  Clock::duration untilPaid(Ticket ticket) EXCLUDES(mu_);

  // What may pass at once after a pause at `bytesPerSecond`.
  static std::uint64_t capacity(std::int64_t bytesPerSecond);

 private:
  // Brings the budget up to now at the rate in force since the last look.
  void accrueLocked(std::int64_t rate) REQUIRES(mu_);

  std::atomic<std::int64_t> rate_{0};
  NowFunc now_;
  WaitFunc wait_;
  base::Mutex mu_;
  std::uint64_t reserved_ GUARDED_BY(mu_) = 0;  // bytes drawn so far
  double paid_ GUARDED_BY(mu_) = 0;             // bytes the budget has released so far
  std::int64_t paidRate_ GUARDED_BY(mu_) = 0;   // the rate since `accrued_`; 0: none
  Clock::time_point accrued_ GUARDED_BY(mu_);
};

}  // namespace update
