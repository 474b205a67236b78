// The shapes of the validators that guard a byte range (If-Range, RFC 9110).
#pragma once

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

}  // namespace update
