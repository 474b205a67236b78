/*
 * Pins the exact text of the progress display: formatETA and renderProgress through tables, then
 * progressBar's output on a terminal and off one. The terminal tests drive time through FakeClock,
 * so throttling and rates come out the same on every run.
 */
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
  // At width 24, 50 % fills 12 cells, the last drawn as ">"; 42 of 1000 fills 1.008 cells, a lone
  // ">", and 42 B/s leaves 958 B for 22.8 s, shown "0:23". Zero elapsed gives 0 B/s and no ETA,
  // more than the total clamps to 100 % without ETA, and a total of 0 or less drops bar, percent
  // and ETA.
  const Case cases[] = {
      {52000000, 104000000, 4333333333ns, "[===========>............]  50 %  52 MB / 104 MB  12 MB/s  ETA 0:04"},
      {0, 1000, 0s, "[........................]   0 %  0 B / 1 kB  0 B/s  ETA --:--"},
      {1000, 1000, 1s, "[========================] 100 %  1 kB / 1 kB  1 kB/s  ETA 0:00"},
      {42, 1000, 1s, "[>.......................]   4 %  42 B / 1 kB  42 B/s  ETA 0:23"},
      {2000, 1000, 1s, "[========================] 100 %  2 kB / 1 kB  2 kB/s  ETA --:--"},
      {5000, 0, 2s, "5 kB  2 kB/s"},
      {5000, -1, 0s, "5 kB  0 B/s"},
      {1, 1000000000000, 1000s, "[........................]   0 %  1 B / 1000.00 GB  0 B/s  ETA 2562047:47:17"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(renderProgress(c.written, c.total, c.elapsed, 24), c.want);
  }
}

// The lambda captures this, so the FakeClock must outlive every bar given fn().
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
  bar.update(0, 2000);  // heading + first drawing
  clock.t += 50ms;
  bar.update(500, 2000);  // too soon: nothing
  const auto afterTooSoon = out.str();
  clock.t += 50ms;
  bar.update(1000, 2000);  // 100 ms since the last drawing
  clock.t += 10ms;
  bar.update(2000, 2000);  // reaches the total: always drawn
  bar.finish();
  EXPECT_EQ(afterTooSoon,
            "Client 1.3.0 (2 kB)\n\r[........................]   0 %  0 B / 2 kB  0 B/s  ETA --:--");
  // At +100 ms, 1000 B in 0.1 s is 10 kB/s; at +110 ms, 2000 B is 18.2 kB/s, shown "18 kB/s".
  // finish() draws that line once more and ends it with a newline.
  EXPECT_EQ(out.str(), afterTooSoon +
                           "\r[===========>............]  50 %  1 kB / 2 kB  10 kB/s  ETA 0:00"
                           "\r[========================] 100 %  2 kB / 2 kB  18 kB/s  ETA 0:00"
                           "\r[========================] 100 %  2 kB / 2 kB  18 kB/s  ETA 0:00\n");
}

TEST(ProgressBar, ShorterLineErasesTheRestOfTheLongerOne) {
  std::ostringstream out;
  FakeClock clock;
  progressBar bar(out, "X", true, clock.fn());
  bar.update(123456789, 0);  // "123 MB  0 B/s"
  clock.t += 1s;
  bar.update(5, 0);  // "5 B  5 B/s" is three characters shorter
  // The padding counts the previous line: 13 characters against 10 gives three trailing blanks,
  // and without finish() no newline follows.
  EXPECT_EQ(out.str(), "X (Größe unbekannt)\n\r123 MB  0 B/s\r5 B  5 B/s   ");
}

TEST(ProgressBar, MilestonesWithTotal) {
  std::ostringstream out;
  progressBar bar(out, "Client 1.0.0", false);
  // One line per tenth reached: 50 stays in tenth 0, the second 100 repeats tenth 1, and 999 is
  // tenth 9, printed "90 %" beside its exact bytes. Off a terminal finish() adds nothing.
  for (std::int64_t w : {0, 50, 100, 100, 999, 1000}) bar.update(w, 1000);
  bar.finish();
  EXPECT_EQ(out.str(),
            "Client 1.0.0:   0 % (0 B / 1 kB)\n"
            "Client 1.0.0:  10 % (100 B / 1 kB)\n"
            "Client 1.0.0:  90 % (999 B / 1 kB)\n"
            "Client 1.0.0: 100 % (1 kB / 1 kB)\n");
}

TEST(ProgressBar, MilestonesWithoutTotalEvery100MB) {
  std::ostringstream out;
  progressBar bar(out, "C", false);
  // One line per 100 MB block entered: 99999999 is still block 0, 150000000 repeats block 1, and
  // 350000000 jumps to block 3, skipping 2 and printing its exact size.
  for (std::int64_t w : {0LL, 99999999LL, 100000000LL, 150000000LL, 350000000LL}) bar.update(w, -1);
  EXPECT_EQ(out.str(), "C: 0 B geladen\nC: 100 MB geladen\nC: 350 MB geladen\n");
}

TEST(ProgressBar, FinishWithoutReportWritesNothing) {
  std::ostringstream out;
  progressBar(out, "C", true).finish();
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace launcher
