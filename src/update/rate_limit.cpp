/*
 * Keeps running totals of bytes drawn (reserved_) and bytes paid (paid_). reserve hands out the
 * new drawn total as a ticket, and untilPaid reports how long until paid_ reaches that ticket.
 * Both first bring paid_ up to the clock under mu_, using the rate read from the atomic outside
 * the lock. acquire repeats untilPaid, waiting at most kWaitSlice each time.
 */
#include "update/rate_limit.h"

#include <algorithm>
#include <cmath>

namespace update {

// Empty functions fall back to the real clock and a wait on the context.
RateLimiter::RateLimiter(std::int64_t bytesPerSecond, NowFunc now, WaitFunc wait)
    : now_(now ? std::move(now) : NowFunc([] { return Clock::now(); })),
      wait_(wait ? std::move(wait)
                 : WaitFunc([](const base::Context& ctx, Clock::duration d) { return ctx.waitFor(d); })) {
  setRate(bytesPerSecond);
}

void RateLimiter::setRate(std::int64_t bytesPerSecond) {
  rate_.store(std::max<std::int64_t>(bytesPerSecond, 0), std::memory_order_relaxed);
}

// For example, 5'000'000 bytes per second gives 500'000.
std::uint64_t RateLimiter::capacity(std::int64_t bytesPerSecond) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(bytesPerSecond, 0) / 10);
}

void RateLimiter::accrueLocked(std::int64_t rate) {
  const auto now = now_();
  const double drawn = static_cast<double>(reserved_);
  if (rate <= 0) {
    // paid_ is set to the drawn total, so the bucket is left empty.
    paid_ = drawn;  // without a limit every draw is paid at once
  } else if (paidRate_ <= 0) {
    paid_ = drawn;  // a limit that begins now begins with an empty bucket
  } else if (now > accrued_) {
    paid_ += std::chrono::duration<double>(now - accrued_).count() * static_cast<double>(paidRate_);
    // The cap uses the new rate's capacity.
    paid_ = std::min(paid_, drawn + static_cast<double>(capacity(rate)));
  }
  // accrued_ never moves back, so a clock that steps back adds nothing.
  accrued_ = std::max(accrued_, now);
  paidRate_ = rate;
}

RateLimiter::Ticket RateLimiter::reserve(std::size_t bytes) {
  const std::int64_t rate = rate_.load(std::memory_order_relaxed);
  base::MutexLock lock(mu_);
  accrueLocked(rate);
  reserved_ += bytes;
  return reserved_;
}

RateLimiter::Clock::duration RateLimiter::untilPaid(Ticket ticket) {
  const std::int64_t rate = rate_.load(std::memory_order_relaxed);
  base::MutexLock lock(mu_);
  accrueLocked(rate);
  const double owed = static_cast<double>(ticket) - paid_;
  if (owed <= 0) return Clock::duration::zero();
  // For example, 32768 bytes owed at 10'000 bytes per second is about 3.28 s. The one-microsecond
  // floor keeps a small debt from rounding to zero, which would mean paid.
  const auto wait = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(owed / rate));
  return std::max<Clock::duration>(wait, std::chrono::microseconds(1));
}

base::Error RateLimiter::acquire(const base::Context& ctx, std::size_t bytes) {
  // Without a limit nothing is drawn, so reserved_ stays as it is.
  if (rate() <= 0) return {};
  const Ticket ticket = reserve(bytes);
  for (;;) {
    const auto wait = untilPaid(ticket);
    if (wait == Clock::duration::zero()) return {};
    // A true result means the context ended.
    if (wait_(ctx, std::min(wait, kWaitSlice))) return ctx.err();
  }
}

}  // namespace update
