#include "base/sizes.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

namespace base {
namespace {

std::atomic<SizeUnits> shownUnits{SizeUnits::germanMegabytes};

// German thousands separators: 1234567 → "1.234.567".
std::string grouped(std::uint64_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += '.';
    out += digits[i];
  }
  return out;
}

// printf's conversions round an exact half to the even neighbour, as the figures must.
template <class... Args>
std::string printfFormat(const char* format, Args... args) {
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, format, args...);
  return std::string(buf, static_cast<std::size_t>(std::clamp(n, 0, static_cast<int>(sizeof buf) - 1)));
}

}  // namespace

std::string formatMegabytes(std::uint64_t n) {
  constexpr std::uint64_t kKiB = 1 << 10, kMiB = 1 << 20;
  if (n > 0 && n < kKiB) return std::to_string(n) + " B";
  // Halves up; a count that rounds to a whole megabyte reads as one.
  if (n > 0 && n < kMiB && (n + kKiB / 2) / kKiB < kKiB) return grouped((n + kKiB / 2) / kKiB) + " kB";
  // Whole tenths first, halves up, so that the decimal never shows rounding noise.
  const std::uint64_t tenths = n / kMiB * 10 + ((n % kMiB) * 10 + kMiB / 2) / kMiB;
  if (tenths % 10 == 0) return grouped(tenths / 10) + " MB";
  return grouped(tenths / 10) + "," + std::to_string(tenths % 10) + " MB";
}

std::string formatBytes(std::int64_t n) {
  n = std::max<std::int64_t>(n, 0);
  const double v = static_cast<double>(n);
  if (n < 1000) return printfFormat("%lld B", static_cast<long long>(n));
  if (n < 1'000'000) return printfFormat("%.0f kB", v / 1e3);
  if (n < 1'000'000'000) return printfFormat("%.0f MB", v / 1e6);
  return printfFormat("%.2f GB", v / 1e9);
}

void setSizeUnits(SizeUnits units) { shownUnits.store(units, std::memory_order_relaxed); }

std::string formatSize(std::uint64_t n) {
  if (shownUnits.load(std::memory_order_relaxed) == SizeUnits::decimal) {
    return formatBytes(static_cast<std::int64_t>(std::min<std::uint64_t>(n, INT64_MAX)));
  }
  return formatMegabytes(n);
}

}  // namespace base
