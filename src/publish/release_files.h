// ZIP archives of a release: written reproducibly and checked.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace publish {

struct ZipEntry {
  std::string name;     // "/"-separated; a trailing "/" makes a folder
  std::string content;  // empty for folders
  std::uint32_t mode = 0644;
};

// Writes an archive of Unix-made entries (so modes survive extraction) with a fixed
// time stamp, so the same entries always give the same bytes and the same digest.
// An existing archive at `path` is replaced atomically.
base::Error writeZip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries);

// Runs the launcher's own archive checks on `path` (update::CheckZIP). When `entry`
// is not empty it must name a file in the archive, as the launcher will look for it
// after unpacking. Errors are German and name the archive.
base::Error checkZip(const std::filesystem::path& path, std::string_view entry = {});

// Unpacks the desktop launcher archive at `path` into a temporary folder with the
// launcher's own unpacker and runs its bundle checks there (update::CheckLauncherBundle),
// so no release offers a bundle that launchers would refuse or could not restart.
// The folder is gone afterwards. Errors are German and name the archive.
base::Error checkLauncherArchive(const std::filesystem::path& path);

}  // namespace publish
