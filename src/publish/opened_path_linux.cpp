#include <unistd.h>

#include <cerrno>
#include <string>

#include "publish/opened_path.h"

namespace publish {

base::Result<std::filesystem::path> openedPath(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string buf(4096, '\0');
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) return base::fail(base::Error::fromErrno(errno, "readlink " + link));
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return std::filesystem::path(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace publish
