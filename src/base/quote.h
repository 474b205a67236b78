// Double-quoted, escaped text for messages (the %q of our format texts).
#pragma once

#include <string>
#include <string_view>

namespace base {

// Wraps `text` in double quotes. Quotes and backslashes get a backslash; control
// characters, invalid UTF-8 bytes and non-printing code points become escapes
// (\n, \x00, \u2028, ...); printable non-ASCII characters are kept as they are.
std::string quote(std::string_view text);

}  // namespace base
