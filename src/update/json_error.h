// German wording for the JSON reader's errors, which the library writes in English.
#pragma once

#include <string>
#include <string_view>

namespace update {

// Turns the reader's message (its exception text) into "JSON-Fehler in Zeile L, Spalte C:
// <reason>", the position kept as the reader gave it; what it last read follows, clipped,
// because it may be a string of a megabyte.
std::string jsonErrorText(std::string_view readerMessage);

}  // namespace update
