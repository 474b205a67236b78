// Reading small files with the guarantees that settings and report files need.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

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

}  // namespace launcher
