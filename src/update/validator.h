// The rules of byte ranges: the shapes of the validators that guard them (If-Range,
// RFC 9110) and the Content-Range that must answer them.
#pragma once

#include <cstdint>
#include <string_view>

namespace update {

// A strong entity tag: a quoted string of the characters RFC 9110 allows in one
// (no blank, quote or control character); "W/…" is weak and not one.
bool isStrongEntityTag(std::string_view value);
// An HTTP date in the form servers must send: "Sun, 06 Nov 1994 08:49:37 GMT".
bool isHttpDate(std::string_view value);
// Whether `value` may be sent as If-Range: one of the two above. Anything else, a line
// break above all, could change the request it goes into, and a range asked for under
// it could not be trusted.
bool isRangeValidator(std::string_view value);

// Whether `value`, the Content-Range of a 206 answer, names exactly the bytes `first` to
// `last` (both included) of `total`, written as servers write it: "bytes 5-9/10". Any
// other range, an unknown total ("*") or another spelling is not the range asked for.
bool isContentRange(std::string_view value, std::uint64_t first, std::uint64_t last, std::uint64_t total);

}  // namespace update
