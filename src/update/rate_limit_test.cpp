#include "update/rate_limit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

namespace update {
namespace {

using namespace std::chrono_literals;
using Clock = RateLimiter::Clock;

constexpr std::size_t kChunk = 32 * 1024;

// A clock that moves only when a draw waits.
struct FakeTime {
  Clock::time_point now = Clock::time_point() + 1h;
  RateLimiter make(std::int64_t rate) {
    return RateLimiter(
        rate, [this] { return now; },
        [this](const base::Context& ctx, Clock::duration d) {
          now += d;
          return ctx.done();
        });
  }
  double seconds(Clock::time_point since) const { return std::chrono::duration<double>(now - since).count(); }
};

// Draws chunk after chunk until `until`; the bytes that passed.
std::int64_t drainUntil(RateLimiter& limiter, FakeTime& time, Clock::time_point until) {
  std::int64_t passed = 0;
  while (time.now < until) {
    EXPECT_FALSE(limiter.acquire(base::Context::background(), kChunk));
    if (time.now <= until) passed += kChunk;
  }
  return passed;
}

TEST(RateLimiterTest, KeepsTheRateFromAnEmptyStart) {
  FakeTime time;
  auto limiter = time.make(1'000'000);
  const auto start = time.now;
  // The first second carries no burst beyond the rate itself.
  const auto first = drainUntil(limiter, time, start + 1s);
  EXPECT_LE(first, 1'000'000);
  EXPECT_GE(first, 1'000'000 - 2 * static_cast<std::int64_t>(kChunk));
  const auto rest = drainUntil(limiter, time, start + 10s);
  EXPECT_NEAR(static_cast<double>(first + rest), 10e6, 2.0 * kChunk);
}

TEST(RateLimiterTest, AChangeAppliesToADrawAlreadyWaiting) {
  FakeTime time;
  // 10 kB/s: one chunk needs more than three seconds.
  auto limiter = time.make(10'000);
  EXPECT_GT(limiter.untilPaid(limiter.reserve(kChunk)), 3s);
  std::vector<Clock::duration> waits;
  RateLimiter* self = nullptr;
  RateLimiter watched(
      10'000, [&] { return time.now; },
      [&](const base::Context&, Clock::duration d) {
        waits.push_back(d);
        time.now += d;
        if (waits.size() == 2) self->setRate(10'000'000);
        return false;
      });
  self = &watched;
  const auto start = time.now;
  EXPECT_FALSE(watched.acquire(base::Context::background(), kChunk));
  // Waits come in slices; the second one sees the new rate and the chunk passes soon.
  ASSERT_GE(waits.size(), 2u);
  EXPECT_TRUE(std::ranges::all_of(waits, [](auto d) { return d <= RateLimiter::kWaitSlice; }));
  EXPECT_LT(time.seconds(start), 0.3);

  // Between chunks: from 1 MB/s to 4 MB/s and to none.
  auto live = time.make(1'000'000);
  const auto t0 = time.now;
  const auto slow = drainUntil(live, time, t0 + 2s);
  live.setRate(4'000'000);
  const auto fast = drainUntil(live, time, t0 + 4s);
  EXPECT_NEAR(static_cast<double>(slow), 2e6, 2.0 * kChunk);
  EXPECT_NEAR(static_cast<double>(fast), 8e6, 0.1 * 4e6 + 2.0 * kChunk);
  live.setRate(0);
  EXPECT_EQ(live.untilPaid(live.reserve(100 << 20)), Clock::duration::zero());
}

TEST(RateLimiterTest, ConsumersShareOneBudget) {
  FakeTime time;
  auto limiter = time.make(2'000'000);
  // Four transfers, each drawing again as soon as its last chunk passed; whichever
  // wait ends first looks next, and ties go to the first in line, as unfair as can be.
  struct Consumer {
    Clock::time_point ready;
    std::optional<RateLimiter::Ticket> ticket;
    std::int64_t passed = 0;
  };
  std::vector<Consumer> consumers(4, Consumer{time.now});
  const auto end = time.now + 5s;
  for (;;) {
    auto next = std::ranges::min_element(consumers, {}, &Consumer::ready);
    if (next->ready >= end) break;
    time.now = next->ready;
    if (!next->ticket) next->ticket = limiter.reserve(kChunk);
    const auto wait = limiter.untilPaid(*next->ticket);
    if (wait == Clock::duration::zero()) {
      next->passed += kChunk;
      next->ticket.reset();
    } else {
      next->ready = time.now + std::min(wait, RateLimiter::kWaitSlice);
    }
  }
  std::int64_t total = 0;
  for (const auto& c : consumers) {
    total += c.passed;
    EXPECT_GT(c.passed, 1'000'000) << "every transfer gets its share";
  }
  EXPECT_NEAR(static_cast<double>(total), 10e6, 4.0 * kChunk);
}

TEST(RateLimiterTest, APauseSavesUpAtMostATenthOfASecond) {
  FakeTime time;
  auto limiter = time.make(5'000'000);
  EXPECT_EQ(RateLimiter::capacity(5'000'000), 500'000u);
  EXPECT_FALSE(limiter.acquire(base::Context::background(), kChunk));
  time.now += 1min;
  std::int64_t atOnce = 0;
  while (limiter.untilPaid(limiter.reserve(kChunk)) == Clock::duration::zero()) atOnce += kChunk;
  EXPECT_LE(atOnce, 500'000);
  EXPECT_GE(atOnce, 500'000 - static_cast<std::int64_t>(kChunk));

  // A limit set after running without one starts empty as well.
  auto later = time.make(0);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(later.untilPaid(later.reserve(kChunk)), Clock::duration::zero());
  time.now += 1min;
  later.setRate(1'000'000);
  EXPECT_GT(later.untilPaid(later.reserve(kChunk)), Clock::duration::zero());
}

TEST(RateLimiterTest, AnEndedContextStopsTheWait) {
  FakeTime time;
  auto limiter = time.make(1000);
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  cancel();
  EXPECT_TRUE(base::isCancelled(limiter.acquire(ctx, kChunk)));
  // Without a limit nothing waits, whatever the context.
  RateLimiter none;
  EXPECT_FALSE(none.acquire(base::Context::background(), 1 << 30));
}

}  // namespace
}  // namespace update
