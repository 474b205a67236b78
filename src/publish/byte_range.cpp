/*
 * Answers the Range and If-Range headers of a file request and formats HTTP dates. parseRange
 * splits the unit from the list of specs, keeps exactly one non-empty spec and turns it into a
 * whole, part or unsatisfiable answer, using parseDigits for saturating numbers. validatorsFor
 * builds the tag and date of one file version, which ifRangeMatches later compares against a
 * request's If-Range value. The date is produced by httpDate, so an If-Range date matches only if
 * it carries exactly the same text.
 */
#include "publish/byte_range.h"

#include <fmt/format.h>

#include <limits>
#include <optional>

#include "base/text.h"

namespace publish {
namespace {

// HTTP's optional whitespace: only spaces and tabs are trimmed, at both ends of a unit, a list
// item or an If-Range value.
constexpr base::Blanks kOws{.front = " \t", .back = " \t"};

// Digits only; values past 2^64 - 1 saturate, which still reads correctly as "past the
// end" for a start and "to the end" for an end or a suffix.
std::optional<std::uint64_t> parseDigits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // The test comes before the multiplication because v * 10 + d overflows exactly when v > (max
    // - d) / 10; once v is max it stays max, so a run of 23 nines gives max.
    v = v > (kMax - d) / 10 ? kMax : v * 10 + d;
  }
  return v;
}

}  // namespace

RangeAnswer parseRange(std::string_view header, std::uint64_t size) {
  // A default answer is Kind::whole, and it is returned for every header that is ignored.
  const RangeAnswer whole;
  const auto eq = header.find('=');
  // With no '=' there is no unit, and the header is ignored; the unit is trimmed and compared
  // case-insensitively, so "Bytes = 5-9 " still counts as bytes.
  if (eq == std::string_view::npos || !base::equalsIgnoringCase(base::trim(header.substr(0, eq), kOws), "bytes")) {
    return whole;
  }
  std::string_view spec;
  std::size_t specs = 0;
  // Counts the non-empty items and keeps the last one: "5-9," yields one spec, "0-1,5-6" yields
  // two, and "bytes=" or "bytes=," yields none.
  for (std::string_view rest = header.substr(eq + 1);;) {
    const auto comma = rest.find(',');
    const std::string_view item = base::trim(rest.substr(0, comma), kOws);
    // Empty list elements are allowed and count for nothing.
    if (!item.empty()) {
      spec = item;
      ++specs;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (specs != 1) return whole;

  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return whole;
  const auto lastText = spec.substr(dash + 1);
  // Suffix form "-N" asks for the last N bytes: with size 100, "-5" gives first 95 and length 5,
  // while "-500" is clamped to 100 and gives first 0.
  if (dash == 0) {
    const auto suffix = parseDigits(lastText);
    if (!suffix) return whole;
    // "-0" asks for no bytes, and an empty file has no last bytes, so both are answered with 416.
    if (*suffix == 0 || size == 0) return {RangeAnswer::Kind::unsatisfiable};
    const std::uint64_t length = std::min(*suffix, size);
    return {RangeAnswer::Kind::part, size - length, length};
  }
  // Spaces inside the spec are not trimmed, so in "1 - 2" the start "1 " fails here and the header
  // is ignored.
  const auto first = parseDigits(spec.substr(0, dash));
  if (!first) return whole;
  // An open end ("90-") means up to the end of the file; max is clamped below.
  std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
  if (!lastText.empty()) {
    const auto parsed = parseDigits(lastText);
    // An end before its start ("9-3") is a syntax error and is ignored, not answered with 416.
    if (!parsed || *parsed < *first) return whole;
    last = *parsed;
  }
  // Also catches a saturated start; from here on size > 0, so size - 1 cannot wrap.
  if (*first >= size) return {RangeAnswer::Kind::unsatisfiable};
  last = std::min(last, size - 1);
  // With size 100, "95-2000" clamps last to 99, which gives first 95 and length 5.
  return {RangeAnswer::Kind::part, *first, last - *first + 1};
}

FileValidators validatorsFor(std::uint64_t size, timespec modified, std::uint64_t inode, std::time_t now) {
  FileValidators v;
  // Nanoseconds since the epoch in 64 bits: 1'700'000'000 s and 123'456'789 ns give
  // 1700000000123456789, written in hex between size and inode.
  const auto ns =
      static_cast<std::uint64_t>(modified.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(modified.tv_nsec);
  v.etag = fmt::format("\"{:x}-{:x}-{:x}\"", size, ns, inode);
  v.lastModified = httpDate(modified.tv_sec);
  // Strict: a file changed in the current second (tv_sec == now) gets a date that is not strong.
  v.dateIsStrong = modified.tv_sec < now;
  return v;
}

bool ifRangeMatches(std::string_view ifRange, const FileValidators& current) {
  const std::string_view value = base::trim(ifRange, kOws);
  // A weak tag never matches: If-Range asks for the strong comparison.
  if (value.starts_with('"') || value.starts_with("W/")) return value == current.etag;
  return current.dateIsStrong && value == current.lastModified;
}

std::string httpDate(std::time_t t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  // gmtime_r gives UTC, and the fixed English names keep the output free of the locale; tm_year
  // counts from 1900.
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace publish
