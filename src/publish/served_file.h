// Maps request paths onto files inside one release folder, and nothing outside it.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "base/files.h"

namespace publish {

// The folder being served: its canonical path and an open descriptor, so names
// are looked up below the folder that was checked at start, not a later one.
struct ServedRoot {
  std::filesystem::path path;
  base::UniqueFd fd;
};

// The folder must exist and be a folder.
base::Result<ServedRoot> openServedRoot(const std::filesystem::path& dir);

struct ServedFile {
  base::UniqueFd fd;
  std::int64_t size = 0;
  // Of the opened file, for its validators.
  timespec modified{};
  std::uint64_t inode = 0;
};

// Opens the regular file that the (already percent-decoded) request path names
// below the root. Refused with a code that servedStatus turns into the answer:
// "..", NUL bytes, links that lead out of the root and files that are no regular
// files are forbidden; missing files and folders (no listings) are not found.
base::Result<ServedFile> openServedFile(const ServedRoot& root, std::string_view requestPath);

// 404 for "not there", 403 for everything refused.
int servedStatus(const base::Error& err);

}  // namespace publish
