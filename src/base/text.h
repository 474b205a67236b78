// Small rules over text: trimming at the ends, ASCII letter case, hexadecimal digits.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace base {

// ASCII white space, as C's isspace knows it.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

// What trim removes at each end.
struct Blanks {
  std::string_view front = kAsciiSpace;  // single characters removed at the start
  std::string_view back = kAsciiSpace;   // and at the end
  // Also NEL, NO-BREAK SPACE and the Unicode space separators, as UTF-8: paths pasted
  // from documents or chats often carry those at their ends.
  bool unicode = false;
};

inline constexpr Blanks kUnicodeSpace{.unicode = true};

// `s` without the blanks at either end.
std::string_view trim(std::string_view s, const Blanks& blanks = {});

// Whether `a` and `b` are the same when ASCII letters are compared without their case,
// as protocol words (header names, schemes, host names) are. Other bytes must be equal:
// the locale never takes part.
bool equalsIgnoringCase(std::string_view a, std::string_view b);
// `s` with ASCII capitals made small; every other byte as it is.
std::string asciiLower(std::string_view s);

// The value of one hexadecimal digit in either letter case; -1 for any other character.
int hexDigit(char c);
// Reads exactly 2 * out.size() hexadecimal digits (either case) into `out`; false, with
// `out` in no particular state, for any other text.
bool decodeHex(std::string_view text, std::span<unsigned char> out);
// Two lower-case hexadecimal digits per byte.
std::string encodeHex(std::span<const unsigned char> bytes);

}  // namespace base
