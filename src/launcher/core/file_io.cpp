/*
 * Reads a whole file into memory after checking that the path is a regular file, so FIFOs, devices
 * and directories are refused without ever being read. Data is appended chunk by chunk until end
 * of file or the byte limit; past the limit it either fails or keeps the first `bytes` and marks
 * the result truncated.
 */
#include "launcher/core/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"

namespace launcher {

namespace fs = std::filesystem;

base::Result<FileText> readSmallFile(const fs::path& path, ReadLimit limit) {
  // O_NONBLOCK keeps the open itself from waiting for a writer on a FIFO.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return base::fail(base::pathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::fail(base::pathError("stat", path, errno));
  // A directory is reported with EISDIR under "read", like a failing read of it.
  if (S_ISDIR(st.st_mode)) return base::fail(base::pathError("read", path, EISDIR));
  if (!S_ISREG(st.st_mode)) return base::fail(base::Error(path.string() + ": keine reguläre Datei"));

  FileText out;
  char buf[32 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::pathError("read", path, errno));
    }
    if (n == 0) break;
    // Cannot underflow: data never grows beyond limit.bytes. Example: limit 10, 8 bytes held, a
    // read of 5 leaves room 2.
    std::size_t room = limit.bytes - out.data.size();
    if (static_cast<std::size_t>(n) > room) {
      if (limit.failWhenLonger) return base::fail(base::Error(path.string() + ": Datei ist zu groß"));
      // Only the bytes that fit are kept; a file of exactly `bytes` bytes never gets here, because
      // its final read returns 0.
      out.data.append(buf, room);
      out.truncated = true;
      break;
    }
    out.data.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace launcher
