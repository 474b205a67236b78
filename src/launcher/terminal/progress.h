// Download progress on the console: a line redrawn in place on a terminal, or one
// line per tenth when the output is a file or a pipe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "base/sizes.h"

namespace launcher {

// "52 MB", "1.00 GB": the decimal units of every size the terminal shows.
using base::formatBytes;

using ProgressClock = std::chrono::steady_clock;

// One per download; used only by the thread that runs the download (its progress
// callback is called synchronously), so it needs no lock. Write errors on `out`
// are ignored: the display never changes the download's result.
class progressBar {
 public:
  progressBar(std::ostream& out, std::string label, bool terminal,
              std::function<ProgressClock::time_point()> now = ProgressClock::now)
      : out_(out), label_(std::move(label)), terminal_(terminal), now_(std::move(now)) {}

  // The progress callback: bytes written so far and the expected total (<= 0: unknown).
  void update(std::int64_t written, std::int64_t total);
  // Called once when the download has ended, whatever its result.
  void finish();
  void draw(ProgressClock::time_point now);
  void logMilestone();

 private:
  std::ostream& out_;
  std::string label_;
  bool terminal_;
  std::function<ProgressClock::time_point()> now_;
  ProgressClock::time_point started_{};
  std::optional<ProgressClock::time_point> lastDraw_;
  std::int64_t written_ = 0;
  std::int64_t total_ = 0;
  bool active_ = false;
  std::int64_t milestone_ = -1;
  std::size_t lineWidth_ = 0;
};

// The status line without control characters, e.g.
// "[===========>............]  50 %  52 MB / 104 MB  12 MB/s  ETA 0:04", sizes as formatBytes
// gives them.
std::string renderProgress(std::int64_t written, std::int64_t total, std::chrono::nanoseconds elapsed, int width);
// "1:00", "59:59", "1:00:00"; a negative duration gives "--:--".
std::string formatETA(std::chrono::nanoseconds d);
// Whether the descriptor is a character device (a terminal, or a device such as /dev/null).
bool isTerminal(int fd);

}  // namespace launcher
