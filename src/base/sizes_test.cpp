/*
 * Checks the three byte-count formatters against fixed tables: each case pairs a count with the
 * exact text expected, and SCOPED_TRACE names the count of any failing case. The last test changes
 * the process-wide unit choice and sets it back afterwards, so tests run after it still see the
 * German default.
 */
#include "base/sizes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

namespace base {
namespace {

// 1536 bytes is 1.5 kB and rounds to "2 kB". 1048064 bytes is 1023.5 kB, which would round to 1024
// kB, so it shows as "1 MB" instead.
TEST(FormatMegabytes, GermanMegabytesAsThePageShowsThemAndNothingAboveZeroAsZero) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 MB"},
      {1, "1 B"},
      {1023, "1023 B"},
      {1024, "1 kB"},
      {1535, "1 kB"},
      {1536, "2 kB"},
      {52428, "51 kB"},
      {524288, "512 kB"},
      {1024 * 1000, "1.000 kB"},
      {1048063, "1.023 kB"},
      {1048064, "1 MB"},  // 1023.5 kB: rounds to a whole megabyte
      {1048575, "1 MB"},
      {1048576, "1 MB"},
      {1572864, "1,5 MB"},
      {1090519, "1 MB"},  // 1.04 MB keeps no second decimal
      {2055209, "2 MB"},  // 1.96 MB rounds up to a whole number
      {314572800, "300 MB"},
      {1024ULL << 20, "1.024 MB"},
      {(1234567ULL << 20) + 524288, "1.234.567,5 MB"},
      {UINT64_MAX, "17.592.186.044.416 MB"},
  };
  for (auto [n, want] : cases) {
    SCOPED_TRACE(n);
    EXPECT_EQ(formatMegabytes(n), want);
  }
}

// Exact halves go to the even neighbour, so 1500 and 2500 both give "2 kB".
TEST(FormatBytes, DecimalUnitsWithPrintfRounding) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {-5, "0 B"},          {0, "0 B"},           {999, "999 B"},          {1000, "1 kB"},
      {1500, "2 kB"},       {2500, "2 kB"},       {999999, "1000 kB"},     {1000000, "1 MB"},
      {52000000, "52 MB"},  {999999999, "1000 MB"}, {1000000000, "1.00 GB"}, {2147483648, "2.15 GB"},
  };
  for (auto [n, want] : cases) {
    SCOPED_TRACE(n);
    EXPECT_EQ(formatBytes(n), want);
  }
}

TEST(FormatSize, FollowsTheUnitsTheProcessShows) {
  EXPECT_EQ(formatSize(1500), "1 kB");
  EXPECT_EQ(formatSize(3 << 20), "3 MB");
  setSizeUnits(SizeUnits::decimal);
  EXPECT_EQ(formatSize(3 << 20), "3 MB");
  EXPECT_EQ(formatSize(1'500'000'000), "1.50 GB");
  // A count beyond the signed range reads as the largest signed count.
  EXPECT_EQ(formatSize(UINT64_MAX), "9223372036.85 GB");
  setSizeUnits(SizeUnits::germanMegabytes);
  EXPECT_EQ(formatSize(1'500'000'000), "1.430,5 MB");
}

}  // namespace
}  // namespace base
