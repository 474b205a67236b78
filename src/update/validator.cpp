/*
 * Shape checks for the values that may guard or answer a byte range. They look only at characters
 * and never parse into times or numbers. isRangeValidator accepts a value if either the entity-tag
 * check or the date check accepts it. isContentRange builds the single spelling it will accept and
 * compares the value to it.
 */
#include "update/validator.h"

#include <algorithm>
#include <iterator>
#include <string>

namespace update {

bool isStrongEntityTag(std::string_view v) {
  // The size check comes first so front() and back() are safe on an empty view. "\"\"" passes as
  // an empty tag.
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return false;
  // etagc = %x21 / %x23-7E / obs-text
  return std::all_of(v.begin() + 1, v.end() - 1, [](char c) {
    // The cast makes bytes of 0x80 and above compare as large values even where char is signed.
    const auto u = static_cast<unsigned char>(c);
    return u == 0x21 || (u >= 0x23 && u <= 0x7e) || u >= 0x80;
  });
}

bool isHttpDate(std::string_view v) {
  static constexpr std::string_view kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // In "Sun, 06 Nov 1994 08:49:37 GMT" the day name sits at 0-2, the day at 5-6, the month at
  // 8-10, the year at 12-15, and the time at 17-24, followed by " GMT", 29 characters in all.
  if (v.size() != 29 || v.substr(3, 2) != ", " || v[7] != ' ' || v[11] != ' ' || v[16] != ' ' || v[19] != ':' ||
      v[22] != ':' || v.substr(25) != " GMT") {
    return false;
  }
  // Only an upper bound is checked. A leap second, 60, is allowed.
  const auto number = [&](std::size_t at, std::size_t digits, int max) {
    int n = 0;
    for (std::size_t i = at; i < at + digits; ++i) {
      if (v[i] < '0' || v[i] > '9') return false;
      n = n * 10 + (v[i] - '0');
    }
    return n <= max;
  };
  const auto among = [](std::string_view word, const auto& names) {
    return std::find(std::begin(names), std::end(names), word) != std::end(names);
  };
  return among(v.substr(0, 3), kDays) && among(v.substr(8, 3), kMonths) && number(5, 2, 31) && number(12, 4, 9999) &&
         number(17, 2, 23) && number(20, 2, 59) && number(23, 2, 60);
}

bool isRangeValidator(std::string_view value) {
  return isStrongEntityTag(value) || isHttpDate(value);
}

bool isContentRange(std::string_view value, std::uint64_t first, std::uint64_t last, std::uint64_t total) {
  // first=5, last=9, total=10 gives "bytes 5-9/10". Any extra space, leading zero or "*" fails the
  // exact comparison.
  return value == "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(total);
}

}  // namespace update
