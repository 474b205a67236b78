// File reads and writes with the guarantees that settings and report files need.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace launcher {

struct ReadLimit {
  std::size_t bytes;
  // true: more than `bytes` is an error; false: the first `bytes` are returned
  // and `truncated` tells the caller.
  bool failWhenLonger = true;
};

struct FileText {
  std::string data;
  bool truncated = false;
};

// Reads a small file whole. Unlike a plain read it never blocks on a FIFO or a
// device that is not a regular file (such a path is an error), and it stops at
// the limit, so a file that another program left behind cannot stall or
// exhaust the launcher.
base::Result<FileText> readSmallFile(const std::filesystem::path& path, ReadLimit limit);

// Replaces `path` atomically: temporary file beside the final one, write, fsync,
// rename, fsync of the folder. Existing mode kept, `newMode` (minus the umask)
// for a new file. A symbolic link at `path` is followed and its target replaced.
// `beforeRename` runs after the data is durable and before the rename; it
// exists so that tests can stop the process at the crash point.
base::Error writeFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t newMode = 0644,
                            const std::function<void()>& beforeRename = {});

}  // namespace launcher
