// Trimming text at its ends.
#pragma once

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

}  // namespace base
