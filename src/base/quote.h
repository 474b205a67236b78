// Double-quoted, escaped text for messages (the %q of our format texts).
#pragma once

#include <string>
#include <string_view>

namespace base {

// Wraps `text` in double quotes. Quotes and backslashes get a backslash; control
// characters, invalid UTF-8 bytes and non-printing code points become escapes
// (\n, \x00, \u2028, ...); printable non-ASCII characters are kept as they are.
std::string quote(std::string_view text);

// How much of a text from outside (a server, an archive, a manifest) a message shows.
inline constexpr std::size_t kShownPrefix = 120;

// quote() of at most the first `limit` bytes of `text` (never cutting a UTF-8
// sequence), followed by "…" when something was left out, so that a message about
// outside input always fits on a screen.
std::string quoteShort(std::string_view text, std::size_t limit = kShownPrefix);

// The same cut without quoting, for texts shown as they are (addresses, a
// library's message that may echo its input).
std::string clip(std::string_view text, std::size_t limit = kShownPrefix);

// `text` as one word of a POSIX shell command line, for commands a message suggests:
// as it is when it holds only characters no shell treats specially, else in single
// quotes (an embedded quote as '\''). The empty text is ''.
std::string shellWord(std::string_view text);

}  // namespace base
