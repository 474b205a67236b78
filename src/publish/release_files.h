// Files a release is made of: manifests replaced atomically, ZIP archives written and checked.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace publish {

// Replaces `path` so that a server reading it at the same time sees the old or the
// new text, never a mix: temporary file beside it, write, fsync, rename, fsync of
// the folder. The temporary file is gone on every way out.
base::Error replaceFile(const std::filesystem::path& path, std::string_view data, mode_t mode = 0644);

struct ZipEntry {
  std::string name;     // "/"-separated; a trailing "/" makes a folder
  std::string content;  // empty for folders
  std::uint32_t mode = 0644;
};

// Writes an archive of Unix-made entries (so modes survive extraction) with a fixed
// time stamp, so the same entries always give the same bytes and the same digest.
// An existing archive at `path` is replaced atomically.
base::Error writeZip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries);

// Opens `path` as a ZIP archive with consistency checks. When `entry` is not empty
// it must name a file in the archive. Errors are German and name the archive.
base::Error checkZip(const std::filesystem::path& path, std::string_view entry = {});

}  // namespace publish
