/*
 * Computes the SHA-256 and size of a regular file by streaming it, or of bytes in memory, and
 * returns both as a lower-case hex FileDigest. Each failure becomes an error that names the path
 * and the step.
 */
#include "publish/digest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "base/files.h"
#include "base/sha256.h"
#include "base/text.h"

namespace publish {

base::Result<FileDigest> digestFile(const std::filesystem::path& path) {
  // O_NONBLOCK keeps open from waiting for a writer on a FIFO before the type check below;
  // O_NOCTTY stops a terminal from becoming the controlling one.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return base::fail(base::pathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::fail(base::pathError("stat", path, errno));
  // A FIFO or device would block or never end; a folder cannot be read at all.
  if (!S_ISREG(st.st_mode)) return base::fail(base::Error(path.string() + ": keine reguläre Datei"));

  base::Sha256 sha;
  // No size limit: the returned count is the file's size as read.
  auto size = base::addFile(sha, fd.get(), std::numeric_limits<std::uint64_t>::max());
  if (!size) return base::fail(base::pathError("read", path, size.error().code()));
  auto digest = sha.finish();
  if (!digest) return base::fail(base::Error("SHA-256 nicht verfügbar"));
  return FileDigest{base::encodeHex(*digest), static_cast<std::int64_t>(*size)};
}

FileDigest digestBytes(std::string_view bytes) {
  const auto digest = base::sha256(bytes);
  // If no digest can be made, the hash text is empty while the size is still filled in.
  return {digest ? base::encodeHex(*digest) : "", static_cast<std::int64_t>(bytes.size())};
}

}  // namespace publish
