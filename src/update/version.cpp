/*
 * Parses version texts into three numeric parts plus dot-separated pre-release identifiers, and
 * orders them by semantic-versioning precedence. parseVersion trims blanks, drops one "v" and
 * everything from the first "+". An error quotes what is left after that. IsNewer parses both
 * sides, naming the bad side in any error, and is true only for a strictly greater result.
 */
#include "update/version.h"

#include <fmt/format.h>

#include <charconv>

#include "base/quote.h"

namespace update {
namespace {

int sign(std::int64_t v) { return (v > 0) - (v < 0); }

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// A whole text as a signed 64-bit decimal; `allowSign` admits one leading "-".
bool readInt(std::string_view s, std::int64_t& out, bool allowSign) {
  if (s.empty()) return false;
  if (!allowSign && s[0] == '-') return false;
  if (s[0] == '+') return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // All of the text must be consumed. An out-of-range value also fails, so "12345678901234567890"
  // is not a number here.
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

base::Result<Version> parseVersion(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  // Only one lower-case "v" goes: "vv1.2.3" becomes "v1.2.3", which then fails the digit check.
  if (text.starts_with('v')) text.remove_prefix(1);
  // "1.2.3+" becomes "1.2.3". "1.2.3-+x" becomes "1.2.3-", whose empty pre-release part is
  // refused.
  const std::string_view proper = text.substr(0, text.find('+'));
  auto invalid = [&] {
    return base::fail(base::Error(fmt::format("{} ist keine semantische Version", base::quoteShort(proper))));
  };

  std::string_view core = proper;
  std::string_view pre;
  // Only the first "-" splits, so "rc.-1" keeps "-1" as an identifier.
  const bool hasPre = proper.find('-') != std::string_view::npos;
  if (hasPre) {
    const auto dash = proper.find('-');
    core = proper.substr(0, dash);
    pre = proper.substr(dash + 1);
    if (pre.empty()) return invalid();
  }

  Version v;
  std::int64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (size_t i = 0; i < 3; ++i) {
    const auto dot = core.find('.');
    const bool last = i == 2;
    if (last != (dot == std::string_view::npos)) return invalid();
    std::string_view part = core.substr(0, dot);
    // Refuses signs and other characters. readInt then refuses an empty part ("1..3") and
    // overflow.
    for (char c : part) {
      if (c < '0' || c > '9') return invalid();
    }
    if (!readInt(part, *parts[i], false)) return invalid();
    core = last ? std::string_view() : core.substr(dot + 1);
  }

  if (hasPre) {
    for (;;) {
      const auto dot = pre.find('.');
      // Empty identifiers are kept: "rc..1" gives "rc", "" and "1".
      v.preRelease.emplace_back(pre.substr(0, dot));
      if (dot == std::string_view::npos) break;
      pre.remove_prefix(dot + 1);
    }
  }
  return v;
}

// Identifiers that read as signed 64-bit numbers compare by value and come before any other
// identifier. All other identifiers compare byte-wise, so "12345678901234567890" < "2a".
int compareIdentifier(std::string_view x, std::string_view y) {
  std::int64_t a = 0, b = 0;
  const bool xNum = readInt(x, a, true);
  const bool yNum = readInt(y, b, true);
  if (xNum && yNum) return (a > b) - (a < b);
  if (xNum) return -1;
  if (yNum) return 1;
  const int c = x.compare(y);
  return (c > 0) - (c < 0);
}

int compareVersions(const Version& a, const Version& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, std::pair{a.minor, b.minor}, std::pair{a.patch, b.patch}}) {
    if (x != y) return x > y ? 1 : -1;
  }
  const bool aPre = !a.preRelease.empty(), bPre = !b.preRelease.empty();
  // A release ranks above any pre-release of the same three numbers.
  if (aPre != bPre) return aPre ? -1 : 1;
  const size_t n = std::min(a.preRelease.size(), b.preRelease.size());
  for (size_t i = 0; i < n; ++i) {
    if (int c = compareIdentifier(a.preRelease[i], b.preRelease[i]); c != 0) return c;
  }
  // Signed subtraction, so a shorter list compares below a longer one without unsigned wrap:
  // "alpha" < "alpha.1".
  return sign(static_cast<std::int64_t>(a.preRelease.size()) - static_cast<std::int64_t>(b.preRelease.size()));
}

base::Result<bool> IsNewer(std::string_view candidate, std::string_view current) {
  auto cand = parseVersion(candidate);
  if (!cand) return base::fail(base::Error::wrap("neue Version", cand.error()));
  auto cur = parseVersion(current);
  if (!cur) return base::fail(base::Error::wrap("installierte Version", cur.error()));
  return compareVersions(*cand, *cur) > 0;
}

}  // namespace update
