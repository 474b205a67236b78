#include "launcher/terminal/progress.h"

#include <gtest/gtest.h>

#include <sstream>

namespace launcher {
namespace {

using namespace std::chrono_literals;

TEST(FormatETA, Table) {
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {-1ns, "--:--"}, {0s, "0:00"},          {59500ms, "1:00"},       {59499ms, "0:59"},
      {4s, "0:04"},    {3599s, "59:59"},      {3600s, "1:00:00"},      {3661s, "1:01:01"},
      {100h, "100:00:00"},
  };
  for (auto [d, want] : cases) {
    SCOPED_TRACE(d.count());
    EXPECT_EQ(formatETA(d), want);
  }
}

TEST(RenderProgress, Table) {
  struct Case {
    std::int64_t written, total;
    std::chrono::nanoseconds elapsed;
    const char* want;
  };
  constexpr std::int64_t MiB = 1 << 20;
  const Case cases[] = {
      {52 * MiB, 104 * MiB, 4333333333ns, "[===========>............]  50 %  52 MB / 104 MB  12 MB/s  ETA 0:04"},
      {3 * MiB / 2, 3 * MiB, 1s, "[===========>............]  50 %  1,5 MB / 3 MB  1,5 MB/s  ETA 0:01"},
      {0, MiB, 0s, "[........................]   0 %  0 MB / 1 MB  0 MB/s  ETA --:--"},
      {MiB, MiB, 1s, "[========================] 100 %  1 MB / 1 MB  1 MB/s  ETA 0:00"},
      {440402, 10 * MiB, 1s, "[>.......................]   4 %  0,4 MB / 10 MB  0,4 MB/s  ETA 0:23"},
      {2 * MiB, MiB, 1s, "[========================] 100 %  2 MB / 1 MB  2 MB/s  ETA --:--"},
      {5 * MiB, 0, 2s, "5 MB  2,5 MB/s"},
      {5 * MiB, -1, 0s, "5 MB  0 MB/s"},
      {1, 1000000000000, 1000s, "[........................]   0 %  0 MB / 953.674,3 MB  0 MB/s  ETA 2562047:47:17"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(renderProgress(c.written, c.total, c.elapsed, 24), c.want);
  }
}

struct FakeClock {
  ProgressClock::time_point t{std::chrono::hours(1)};
  std::function<ProgressClock::time_point()> fn() {
    return [this] { return t; };
  }
};

TEST(ProgressBar, TerminalRedrawsAtMostEvery100msAndAlwaysAtCompletion) {
  std::ostringstream out;
  FakeClock clock;
  progressBar bar(out, "Client 1.3.0", true, clock.fn());
  constexpr std::int64_t MiB = 1 << 20;
  bar.update(0, 2 * MiB);  // heading + first drawing
  clock.t += 50ms;
  bar.update(MiB / 2, 2 * MiB);  // too soon: nothing
  const auto afterTooSoon = out.str();
  clock.t += 50ms;
  bar.update(MiB, 2 * MiB);  // 100 ms since the last drawing
  clock.t += 10ms;
  bar.update(2 * MiB, 2 * MiB);  // reaches the total: always drawn
  bar.finish();
  EXPECT_EQ(afterTooSoon, "Client 1.3.0 (2 MB)\n\r[........................]   0 %  0 MB / 2 MB  0 MB/s  ETA --:--");
  EXPECT_EQ(out.str(), afterTooSoon +
                           "\r[===========>............]  50 %  1 MB / 2 MB  10 MB/s  ETA 0:00"
                           "\r[========================] 100 %  2 MB / 2 MB  18,2 MB/s  ETA 0:00"
                           "\r[========================] 100 %  2 MB / 2 MB  18,2 MB/s  ETA 0:00\n");
}

TEST(ProgressBar, ShorterLineErasesTheRestOfTheLongerOne) {
  std::ostringstream out;
  FakeClock clock;
  progressBar bar(out, "X", true, clock.fn());
  bar.update(123456789, 0);  // "117,7 MB  0 MB/s"
  clock.t += 1s;
  bar.update(5 << 20, 0);  // "5 MB  5 MB/s" is four characters shorter
  EXPECT_EQ(out.str(), "X (Größe unbekannt)\n\r117,7 MB  0 MB/s\r5 MB  5 MB/s    ");
}

TEST(ProgressBar, MilestonesWithTotal) {
  std::ostringstream out;
  progressBar bar(out, "Client 1.0.0", false);
  constexpr std::int64_t MiB = 1 << 20;
  for (std::int64_t w : {std::int64_t{0}, 5 * MiB / 10, MiB, MiB, 95 * MiB / 10, 10 * MiB}) bar.update(w, 10 * MiB);
  bar.finish();
  EXPECT_EQ(out.str(),
            "Client 1.0.0:   0 % (0 MB / 10 MB)\n"
            "Client 1.0.0:  10 % (1 MB / 10 MB)\n"
            "Client 1.0.0:  90 % (9,5 MB / 10 MB)\n"
            "Client 1.0.0: 100 % (10 MB / 10 MB)\n");
}

TEST(ProgressBar, MilestonesWithoutTotalEvery100MB) {
  std::ostringstream out;
  progressBar bar(out, "C", false);
  constexpr std::int64_t MiB = 1 << 20;
  for (std::int64_t w : {std::int64_t{0}, 100 * MiB - 1, 100 * MiB, 150 * MiB, 350 * MiB}) bar.update(w, -1);
  EXPECT_EQ(out.str(), "C: 0 MB geladen\nC: 100 MB geladen\nC: 350 MB geladen\n");
}

TEST(ProgressBar, FinishWithoutReportWritesNothing) {
  std::ostringstream out;
  progressBar(out, "C", true).finish();
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace launcher
