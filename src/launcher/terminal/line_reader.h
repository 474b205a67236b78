// Buffered line input from a descriptor, with the system's read errors kept.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace launcher {

// Reads lines of any length from `fd` (not owned). A line longer than `keep`
// bytes is consumed whole but only its first `keep` bytes are returned, so an
// endless line cannot exhaust memory. Used by one thread.
class LineReader {
 public:
  explicit LineReader(int fd, std::size_t keep = 1 << 20) : fd_(fd), keep_(keep) {}

  struct Line {
    std::string text;  // without the line break
    bool eof = false;  // the input ended before a line break (text may be partial or empty)
  };
  base::Result<Line> readLine();

 private:
  int fd_;
  std::size_t keep_;
  char buf_[64 * 1024];
  std::size_t pos_ = 0, len_ = 0;
};

}  // namespace launcher
