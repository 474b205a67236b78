// The launcher's own files in an install folder, beside the client's.
#pragma once

#include <string_view>

namespace update {

// The version marker in the install folder: the installed version and one line feed.
inline constexpr std::string_view kVersionMarker = ".orvn-version";
// The executable marker: the game program's path inside the folder, "/"-separated, no line end.
inline constexpr std::string_view kExecutableMarker = ".orvn-executable";
// The installation record: the file index of what the build placed, in its text form
// (formatFileIndex). Checking an installation compares content only (size and SHA-256),
// never modes: the game program is marked executable after its entry was recorded, so
// its mode on disk may differ from the one the record names.
inline constexpr std::string_view kIndexMarker = ".orvn-index.json";
// A record on its way to replacing the one above.
inline constexpr std::string_view kNextIndexMarker = ".orvn-index.json.neu";
// Whether `rel`, a path below the install folder, is one of the markers above: the
// launcher's own, written anew by every build. An archive or index that names one is
// refused: its file would be the marker, or the marker written into its file.
inline bool IsLauncherMarker(std::string_view rel) {
  return rel == kVersionMarker || rel == kExecutableMarker || rel == kIndexMarker || rel == kNextIndexMarker;
}

}  // namespace update
