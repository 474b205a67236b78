// Byte counts for people, in the two forms the launcher speaks: the window's German
// megabytes and the terminal's decimal units.
#pragma once

#include <cstdint>
#include <string>

namespace base {

// The window's form, as the launcher page writes it: binary megabytes with at most one
// decimal in German number format ("1,5 MB", "300 MB", "1.234,5 MB"); below one
// megabyte whole binary kilobytes ("512 kB"), below one of those bytes ("300 B"), so that
// nothing above zero reads "0 MB". Zero is "0 MB".
std::string formatMegabytes(std::uint64_t bytes);

// The terminal's form, in decimal units: "999 B", "1 kB", "52 MB", "1.00 GB" (printf's
// rounding: an exact half goes to the even neighbour, so 999999 gives "1000 kB").
// Negative counts show as 0 B.
std::string formatBytes(std::int64_t bytes);

// Which of the two this process shows: one process has one front end, so the choice is
// made once at its start, before any work begins, much as a locale is.
enum class SizeUnits { germanMegabytes, decimal };
void setSizeUnits(SizeUnits units);

// A byte count in the form this process shows (germanMegabytes unless set otherwise):
// what every text meant for the player uses, wherever it is composed.
std::string formatSize(std::uint64_t bytes);

}  // namespace base
