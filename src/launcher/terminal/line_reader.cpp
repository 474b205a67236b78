/*
 * Reads lines through a buffer that is refilled only when used up, so bytes after a line break
 * wait for the next call.
 */
#include "launcher/terminal/line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace launcher {

base::Result<LineReader::Line> LineReader::readLine() {
  Line line;
  for (;;) {
    if (pos_ == len_) {
      ssize_t n = ::read(fd_, buf_, sizeof buf_);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::fail(base::Error::fromErrno(errno, "read"));
      }
      // An empty read ends the line with eof set, keeping whatever text was gathered.
      if (n == 0) {
        line.eof = true;
        return line;
      }
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
    }
    const char* start = buf_ + pos_;
    const auto* nl = static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
    const std::size_t take = nl ? static_cast<std::size_t>(nl - start) : len_ - pos_;
    // Bytes past keep_ are consumed but not kept: with keep 1000, a 100000-byte line yields 1000
    // bytes.
    if (line.text.size() < keep_) line.text.append(start, std::min(take, keep_ - line.text.size()));
    pos_ += take;
    if (nl) {
      ++pos_;
      return line;
    }
  }
}

}  // namespace launcher
