// Small file helpers over POSIX calls, returning our error values.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace base {

namespace fs = std::filesystem;

// "<op> <path>: <system text>", keeping the code (like "open /x: No such file or directory").
Error pathError(std::string_view op, const fs::path& path, int errnum);
Error pathError(std::string_view op, const fs::path& path, std::error_code code);

// How much of a file readFileText takes.
struct ReadLimit {
  std::size_t bytes = 64u << 20;
  // true: more than `bytes` is an error ("<path>: Datei ist zu groß"); false: the
  // first `bytes` come back and `truncated` tells the caller.
  bool failWhenLonger = true;
  // false: a symbolic link at the path itself is refused, not followed.
  bool followLinks = true;
};

struct FileText {
  std::string data;
  bool truncated = false;
};

// Reads a regular file whole, up to the limit. It never blocks on a FIFO or device
// left under the name: anything but a regular file is an error ("<path>: keine reguläre
// Datei"; a folder: "read <path>: Is a directory"), so a file another program left
// behind cannot stall or exhaust the reader.
Result<FileText> readFileText(const fs::path& path, const ReadLimit& limit);
// Reads a whole regular file as readFileText does; more than `limit` bytes is an error.
Result<std::string> readFile(const fs::path& path, std::size_t limit = 64u << 20);
// As readFile, but a symbolic link at `path` itself is refused ("open <path>: Too many
// levels of symbolic links"), not followed: for files of ours under names known in advance.
Result<std::string> readFileNoFollow(const fs::path& path, std::size_t limit = 64u << 20);
// Creates or truncates `path` (mode for a new file) and writes `data`.
Error writeFile(const fs::path& path, std::string_view data, mode_t mode = 0644);
// Copies what `from` holds from its current offset to its end onto `to`, in large
// pieces; errors name `fromPath` ("read …") or `toPath` ("write …").
Error copyContents(int from, int to, const fs::path& fromPath, const fs::path& toPath);
// Writes all of `data` to `fd`, continuing after short writes and EINTR.
Error writeAll(int fd, std::string_view data, const fs::path& pathForErrors);
// Creates `dir` and every missing folder above it with `mode` (under the file-creation
// mask). An existing folder, or a link to one, is fine; anything else in the way fails as
// ENOTDIR; the error
// names the first path that could not be made ("mkdir <path>: <system text>").
Error makeFolders(const fs::path& dir, mode_t mode = 0755);
// Flushes a file or folder to stable storage.
Error syncPath(const fs::path& path);
// How often a long write hands its new pages to the disk (see startWriteback).
// Otherwise the kernel may hold gigabytes of dirty pages (its threshold is a share of
// memory) and the final flush writes them all after the work is done; started early,
// the disk works in parallel with the rest.
inline constexpr std::int64_t kWritebackStep = std::int64_t{8} << 20;
// Starts writing the bytes [from, to) of `fd` to the disk without waiting for it. A
// later flush then finds little left to do, and dirty pages do not pile up. Only a
// hint: a flush still decides whether the data is on disk.
void startWriteback(int fd, std::int64_t from, std::int64_t to);
// Takes flock `operation` (LOCK_EX or LOCK_SH) on `fd` without waiting: true when we
// hold it now, false while another holds one that excludes it; other failures name
// `path`. flock, not fcntl locks: those belong to the process and vanish when any other
// descriptor of the file is closed, and they do not keep two threads of one process
// apart. The kernel drops a flock when the last descriptor of its open file goes.
Result<bool> tryFlock(int fd, int operation, const fs::path& path);
// Removes `path` and everything below it without following any link. Folders that
// belong to us are made readable, writable and searchable first, so a read-only tree
// (as archives and copies often leave) goes as well. A missing path is fine. Keeps
// going after a failure and reports the first one.
Error removeTree(const fs::path& path);
// The names in the open folder `dirfd` without "." and "..", in no particular order,
// read through a descriptor of its own so that `dirfd` stays as it is. Errors name `where`.
Result<std::vector<std::string>> listFolder(int dirfd, const fs::path& where);

// A temporary file or folder of ours, removed with everything below it when the guard
// goes, however the scope ends; what cannot go is left, as a sweep would leave it.
// take() keeps it and hands its path on.
class ScopedTempPath {
 public:
  explicit ScopedTempPath(fs::path path) : path_(std::move(path)) {}
  ScopedTempPath(ScopedTempPath&& o) noexcept : path_(o.take()) {}
  ScopedTempPath& operator=(ScopedTempPath&&) = delete;
  ~ScopedTempPath();
  const fs::path& path() const { return path_; }
  fs::path take() { return std::exchange(path_, {}); }

 private:
  fs::path path_;
};

class UniqueFd;
struct UniqueFile;

// Creates "<folder>/<prefix><random decimal number><suffix>", which did not exist
// before: an empty file, open for reading and writing (never through a link), or a
// folder. Returns its path (and the file's descriptor).
Result<UniqueFile> createUniqueFile(const fs::path& folder, std::string_view prefix, std::string_view suffix,
                                    mode_t mode);
Result<std::string> createUniqueFolder(const fs::path& folder, std::string_view prefix, mode_t mode);

// A descriptor that closes itself.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  ~UniqueFd();
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now and reports the close error (which can carry a delayed write error).
  Error close(const fs::path& pathForErrors);

 private:
  int fd_ = -1;
};

struct UniqueFile {
  std::string path;
  UniqueFd fd;
};

// Opens `rel`, a "/"-separated path below the open folder `dirfd`, without following a
// link anywhere on the way: every folder on it is opened as itself, and a link in its
// place fails like a missing folder would (ENOTDIR), a link at the end with ELOOP. Not
// bound by PATH_MAX, since no element is looked up by its whole path. -1 with errno set
// on failure.
UniqueFd openBelow(int dirfd, std::string_view rel, int flags);

// Puts a new file with `data` at `path` in place of whatever file is there: never opens
// the existing one, which may be a hard link or a clone shared with another tree, and
// replaces a link rather than writing through it. For folders only we write to; in a
// shared folder use replaceFileThrough.
Error writeNewFile(const fs::path& path, std::string_view data, mode_t mode = 0644);

}  // namespace base
