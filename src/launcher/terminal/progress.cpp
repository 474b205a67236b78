/*
 * Renders progress in two ways. On a terminal, update redraws one line in place with bar,
 * percentage, sizes, rate and ETA, at most every 100 ms except on completion. Elsewhere it prints
 * a line per tenth of the total, or per 100 MB when the total is unknown. The first update starts
 * the clock and prints the header, and finish closes the terminal line.
 */
#include "launcher/terminal/progress.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "base/sizes.h"

namespace launcher {
namespace {

using namespace std::chrono_literals;

constexpr auto kRedrawInterval = 100ms;
constexpr int kBarWidth = 24;
// One line per 100 MB, in the decimal megabytes the lines show.
constexpr std::int64_t kMilestoneBytesWithoutTotal = 100'000'000;

// printf's conversions round an exact half to the even neighbour, as the
// displayed figures must.
template <class... Args>
std::string printfFormat(const char* format, Args... args) {
  char buf[128];
  int n = std::snprintf(buf, sizeof buf, format, args...);
  // snprintf returns the full length even when it truncates, so the count is clamped to what buf
  // holds; a negative result gives an empty string.
  return std::string(buf, static_cast<std::size_t>(std::clamp(n, 0, static_cast<int>(sizeof buf) - 1)));
}


}  // namespace

std::string formatETA(std::chrono::nanoseconds d) {
  if (d < 0ns) return "--:--";
  // Halves go away from zero (std::chrono::round would take them to even).
  const std::int64_t total = d.count() / 1'000'000'000 + (d.count() % 1'000'000'000 >= 500'000'000 ? 1 : 0);
  // With 3725 s this gives 1 hour, 2 minutes and 5 seconds, shown as 1:02:05; below an hour only
  // minutes and seconds, such as 0:45.
  const std::int64_t hours = total / 3600, minutes = (total - hours * 3600) / 60, seconds = total % 60;
  if (hours > 0) {
    return printfFormat("%lld:%02lld:%02lld", static_cast<long long>(hours), static_cast<long long>(minutes),
                        static_cast<long long>(seconds));
  }
  return printfFormat("%lld:%02lld", static_cast<long long>(minutes), static_cast<long long>(seconds));
}

std::string renderProgress(std::int64_t written, std::int64_t total, std::chrono::nanoseconds elapsed, int width) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const double rate = seconds > 0 ? static_cast<double>(written) / seconds : 0;
  const std::string rateText = formatBytes(static_cast<std::int64_t>(rate)) + "/s";
  // Without a known total, only the bytes so far and the rate are shown.
  if (total <= 0) return formatBytes(written) + "  " + rateText;

  const double fraction = std::min(1.0, static_cast<double>(written) / static_cast<double>(total));
  // For example, width 24 at 50 % fills 12 cells, and the 12th is drawn as '>' to mark the tip.
  const int filled = static_cast<int>(width * fraction);
  std::string bar(static_cast<std::size_t>(std::max(width, 0)), '.');
  for (int i = 0; i < filled && i < width; ++i) bar[static_cast<std::size_t>(i)] = '=';
  if (filled > 0 && filled < width) bar[static_cast<std::size_t>(filled - 1)] = '>';

  std::chrono::nanoseconds remaining(-1);
  if (rate > 0) {
    // A crawling rate would give more nanoseconds than fit; such an estimate is clipped.
    // More bytes than the total give a negative estimate, shown as "--:--".
    const double ns = static_cast<double>(total - written) / rate * 1e9;
    remaining = std::chrono::nanoseconds(ns >= 9.2e18 ? INT64_MAX : ns <= -9.2e18 ? -1 : static_cast<std::int64_t>(ns));
  }
  return "[" + bar + "] " + printfFormat("%3.0f", 100 * fraction) + " %  " + formatBytes(written) + " / " +
         formatBytes(total) + "  " + rateText + "  ETA " + formatETA(remaining);
}

bool isTerminal(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return S_ISCHR(st.st_mode);
}

void progressBar::update(std::int64_t written, std::int64_t total) {
  const auto now = now_();
  if (!active_) {
    active_ = true;
    started_ = now;
    if (terminal_) out_ << label_ << " (" << (total > 0 ? formatBytes(total) : "Größe unbekannt") << ")\n";
  }
  written_ = written;
  total_ = total;
  if (!terminal_) {
    logMilestone();
    return;
  }
  // The first call, a completed download and any call 100 ms after the last draw redraw the line;
  // other calls only store the figures.
  if (!lastDraw_ || (total_ > 0 && written_ >= total_) || now - *lastDraw_ >= kRedrawInterval) draw(now);
}

void progressBar::draw(ProgressClock::time_point now) {
  const std::string line = renderProgress(written_, total_, now - started_, kBarWidth);
  // Spaces cover what a longer previous line left behind, since \r only moves the cursor back.
  const std::size_t pad = line.size() < lineWidth_ ? lineWidth_ - line.size() : 0;
  out_ << '\r' << line << std::string(pad, ' ') << std::flush;
  lineWidth_ = line.size();
  lastDraw_ = now;
}

void progressBar::finish() {
  // Nothing to close if update never ran or the output is not a terminal.
  if (!active_ || !terminal_) return;
  draw(now_());
  out_ << '\n' << std::flush;
}

void progressBar::logMilestone() {
  if (total_ > 0) {
    // The 128-bit product keeps written_ * 10 from overflowing. m counts tenths, so 350 of 1000
    // bytes gives 3, shown as " 30 %".
    const std::int64_t m = static_cast<std::int64_t>(static_cast<__int128>(written_) * 10 / total_);
    if (m == milestone_) return;
    milestone_ = m;
    out_ << label_ << ": " << printfFormat("%3lld", static_cast<long long>(m * 10)) << " % (" << formatBytes(written_)
         << " / " << formatBytes(total_) << ")\n"
         << std::flush;
    return;
  }
  const std::int64_t m = written_ / kMilestoneBytesWithoutTotal;
  if (m == milestone_) return;
  milestone_ = m;
  out_ << label_ << ": " << formatBytes(written_) << " geladen\n" << std::flush;
}

}  // namespace launcher
