/*
 * POSIX file helpers that turn each failing system call into an Error through pathError, keeping
 * the errno code so callers can classify it. UniqueFd owns descriptors throughout, so early
 * returns close them. Read, write and copy loops go on after short transfers and EINTR. removeTree
 * works through open folder descriptors (fstatat, openat, unlinkat), so it follows no link, and it
 * lists each folder's names before removing any. createUnique retries random names with exclusive
 * creation.
 */
#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <random>
#include <vector>

namespace base {

Error pathError(std::string_view op, const fs::path& path, int errnum) {
  // Uses the generic category, the one std::errc values belong to.
  return pathError(op, path, std::error_code(errnum, std::generic_category()));
}

Error pathError(std::string_view op, const fs::path& path, std::error_code code) {
  std::string context(op);
  context += ' ';
  context += path.string();
  return Error::fromCode(code, context);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // The self-check keeps a move onto itself from closing the descriptor it is meant to keep.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

Error UniqueFd::close(const fs::path& pathForErrors) {
  if (fd_ < 0) return {};
  // Linux releases the descriptor even when close fails; never retry.
  if (::close(release()) != 0 && errno != EINTR) return pathError("close", pathForErrors, errno);
  return {};
}

Result<FileText> readFileText(const fs::path& path, const ReadLimit& limit) {
  // Non-blocking open, then only regular files: a FIFO or device left under a
  // known name must not stall the reader.
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (limit.followLinks ? 0 : O_NOFOLLOW);
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) return fail(pathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(pathError("stat", path, errno));
  // A folder gets EISDIR, so its error carries a system code; other non-regular files (FIFOs,
  // devices, sockets) fail with plain text.
  if (S_ISDIR(st.st_mode)) return fail(pathError("read", path, EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(Error(path.string() + ": keine reguläre Datei"));
  FileText out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(pathError("read", path, errno));
    }
    if (n == 0) break;
    // room cannot go below zero, because data never grows past limit.bytes. Example: bytes 100, 96
    // already read, a read of 10 gives room 4. With failWhenLonger the read fails; otherwise 4
    // bytes are kept and truncated is set.
    const std::size_t room = limit.bytes - out.data.size();
    if (static_cast<std::size_t>(n) > room) {
      if (limit.failWhenLonger) return fail(Error(path.string() + ": Datei ist zu groß"));
      out.data.append(buf, room);
      out.truncated = true;
      break;
    }
    out.data.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<std::string> readFile(const fs::path& path, std::size_t limit) {
  // The defaults keep failWhenLonger and followLinks, so anything longer than limit is an error.
  auto text = readFileText(path, {.bytes = limit});
  if (!text) return fail(text.error());
  return std::move(text->data);
}

Result<std::string> readFileNoFollow(const fs::path& path, std::size_t limit) {
  auto text = readFileText(path, {.bytes = limit, .followLinks = false});
  if (!text) return fail(text.error());
  return std::move(text->data);
}

Error writeAll(int fd, std::string_view data, const fs::path& pathForErrors) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("write", pathForErrors, errno);
    }
    // A short write returns fewer bytes than asked; the written part is dropped and the rest is
    // sent again.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error makeFolders(const fs::path& dir, mode_t mode) {
  std::string prefix;
  // Builds the path one element at a time and creates each prefix in turn, so every missing
  // ancestor is made before its child.
  for (const auto& part : dir) {
    if (part == "/") {
      prefix.assign(1, '/');  // not `= "/"`: GCC 12 warns wrongly about it at -O3
      continue;
    }
    if (!prefix.empty() && prefix.back() != '/') prefix += '/';
    prefix += part.string();
    if (::mkdir(prefix.c_str(), mode) == 0) continue;
    int err = errno;
    struct stat st;
    // EEXIST alone does not prove a folder is there. stat follows links, so a link to a folder
    // passes; anything else in the way is reported as ENOTDIR.
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (err == EEXIST) err = ENOTDIR;
    return pathError("mkdir", prefix, err);
  }
  return {};
}

Error writeFile(const fs::path& path, std::string_view data, mode_t mode) {
  // O_TRUNC reuses an existing file; mode applies only when the file is created.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return pathError("open", path, errno);
  if (auto err = writeAll(fd.get(), data, path)) return err;
  // Closing through UniqueFd::close reports a delayed write error that the destructor would drop.
  return fd.close(path);
}

// held keeps the current intermediate folder open while the next element is opened relative to it,
// and each assignment closes the previous one. Example: "a/b/c" opens a, then b below a, then c
// below b with the caller's flags.
UniqueFd openBelow(int dirfd, std::string_view rel, int flags) {
  UniqueFd held;
  int at = dirfd;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t slash = rel.find('/', pos);
    const std::string name(rel.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos));
    if (slash == std::string_view::npos) return UniqueFd(::openat(at, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
    UniqueFd next(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      // A link in place of an intermediate folder makes O_NOFOLLOW fail with ELOOP; it is reported
      // as ENOTDIR, as any other non-folder there would be.
      if (errno == ELOOP) errno = ENOTDIR;
      return next;
    }
    held = std::move(next);
    at = held.get();
    pos = slash + 1;
  }
}

Error writeNewFile(const fs::path& path, std::string_view data, mode_t mode) {
  // Unlinking first detaches any hard link or clone that shares the old file, so the exclusive
  // create below makes a fresh one. A missing file is fine.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return pathError("unlink", path, errno);
  // O_EXCL with O_NOFOLLOW fails if anything, a link included, appears at the name after the
  // unlink.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return pathError("open", path, errno);
  if (auto err = writeAll(fd.get(), data, path)) return err;
  return fd.close(path);
}

Error copyContents(int from, int to, const fs::path& fromPath, const fs::path& toPath) {
  constexpr std::size_t kPiece = 256 * 1024;
  auto buffer = std::make_unique<char[]>(kPiece);
  for (;;) {
    // Reads from the descriptor's current offset; a zero-length read ends the copy.
    const ssize_t n = ::read(from, buffer.get(), kPiece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return pathError("read", fromPath, errno);
    if (n == 0) return {};
    if (auto err = writeAll(to, std::string_view(buffer.get(), static_cast<std::size_t>(n)), toPath)) return err;
  }
}

// The call is only a hint, so its result is ignored, and on other platforms nothing happens; to -
// from is the length of the range.
void startWriteback(int fd, std::int64_t from, std::int64_t to) {
#ifdef __linux__
  (void)::sync_file_range(fd, from, to - from, SYNC_FILE_RANGE_WRITE);
#else
  (void)fd, (void)from, (void)to;
#endif
}

Error syncPath(const fs::path& path) {
  // A read-only open works for folders too, so the same call flushes a folder's entries.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return pathError("open", path, errno);
  if (::fsync(fd.get()) != 0) return pathError("sync", path, errno);
  return fd.close(path);
}

namespace {

// Opens the folder `name` below `dirfd` for listing and removal, first granting
// ourselves access to a folder of ours that lacks it.
UniqueFd openFolderForRemoval(int dirfd, const char* name, const struct stat& st) {
  // Only folders owned by the effective user that lack some owner rwx bit are changed: owner rwx
  // is added and the other mode bits are kept. A failing fchmodat is ignored, and the open or the
  // listing that follows reports the problem.
  if (st.st_uid == ::geteuid() && (st.st_mode & 0700) != 0700) {
    // Only reached for an entry that lstat saw as a folder, so nothing is followed.
    (void)::fchmodat(dirfd, name, (st.st_mode & 07777) | 0700, 0);
  }
  return UniqueFd(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

Error removeBelow(int dirfd, const fs::path& where);

Error removeEntry(int dirfd, const char* name, const fs::path& where) {
  const fs::path path = where / name;
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW makes a link show as a link, so it is unlinked rather than entered. An
  // entry that is already gone counts as removed.
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Error() : pathError("stat", path, errno);
  }
  Error first;
  if (S_ISDIR(st.st_mode)) {
    UniqueFd child = openFolderForRemoval(dirfd, name, st);
    if (!child) return pathError("open", path, errno);
    // unlinkat with AT_REMOVEDIR only takes empty folders, so the contents go first. An error from
    // below is kept, but removing the folder is still tried.
    first = removeBelow(child.get(), path);
  }
  // A failure here is reported only when no error came from below.
  if (::unlinkat(dirfd, name, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT && !first) {
    first = pathError("remove", path, errno);
  }
  return first;
}

Error removeBelow(int dirfd, const fs::path& where) {
  // The names are read first: removing while reading may skip entries.
  auto names = listFolder(dirfd, where);
  if (!names) return names.error();
  Error first;
  for (const auto& name : *names) {
    auto err = removeEntry(dirfd, name.c_str(), where);
    if (err && !first) first = err;
  }
  return first;
}

}  // namespace

Result<std::vector<std::string>> listFolder(int dirfd, const fs::path& where) {
  std::vector<std::string> names;
  // fdopendir takes ownership of the descriptor it is given, and closedir closes it. A dup is
  // passed instead, so dirfd stays open.
  int listFd = ::dup(dirfd);
  if (listFd < 0) return fail(pathError("open", where, errno));
  DIR* dir = ::fdopendir(listFd);
  if (dir == nullptr) {
    ::close(listFd);
    return fail(pathError("open", where, errno));
  }
  // A descriptor shared by dup shares its position too: start from the top.
  ::rewinddir(dir);
  // readdir returns null both at the end and on error; only a nonzero errno afterwards means
  // failure.
  errno = 0;
  while (const dirent* e = ::readdir(dir)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return fail(pathError("readdir", where, err));
  return names;
}

Error removeTree(const fs::path& path) {
  fs::path parent = path.parent_path();
  // A bare name has no parent part, so it is looked up in the current folder.
  if (parent.empty()) parent = ".";
  UniqueFd parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A missing parent means the path is missing too, which counts as success.
  if (!parentFd) return errno == ENOENT ? Error() : pathError("open", parent, errno);
  return removeEntry(parentFd.get(), path.filename().c_str(), parent);
}

ScopedTempPath::~ScopedTempPath() {
  // Errors are dropped because a destructor cannot report them.
  if (!path_.empty()) (void)removeTree(path_);
}

namespace {

// Tries "<folder>/<prefix><random><suffix>" names until `create` makes one that did
// not exist; `create` returns false with errno set.
template <class Create>
Result<std::string> createUnique(const fs::path& folder, std::string_view prefix, std::string_view suffix,
                                 std::string_view op, Create create) {
  // One generator per thread, seeded once, so concurrent callers share no state.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0;; ++attempt) {
    const std::string path = (folder / (std::string(prefix) + std::to_string(rng()) + std::string(suffix))).string();
    if (create(path)) return path;
    // Only a name collision (EEXIST) is retried, for at most 101 tries; any other errno ends the
    // loop at once, and the error names the path last tried.
    if (errno != EEXIST || attempt == 100) return std::unexpected(pathError(op, path, errno));
  }
}

}  // namespace

Result<UniqueFile> createUniqueFile(const fs::path& folder, std::string_view prefix, std::string_view suffix,
                                    mode_t mode) {
  UniqueFd fd;
  // The lambda stores the descriptor in fd when the open succeeds, so the path and descriptor
  // returned belong to the same new file.
  auto path = createUnique(folder, prefix, suffix, "open", [&](const std::string& p) {
    fd = UniqueFd(::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    return static_cast<bool>(fd);
  });
  if (!path) return std::unexpected(path.error());
  return UniqueFile{*path, std::move(fd)};
}

Result<std::string> createUniqueFolder(const fs::path& folder, std::string_view prefix, mode_t mode) {
  return createUnique(folder, prefix, "", "mkdir",
                      [mode](const std::string& path) { return ::mkdir(path.c_str(), mode) == 0; });
}

Result<bool> tryFlock(int fd, int operation, const fs::path& path) {
  // LOCK_NB makes flock fail with EWOULDBLOCK instead of waiting while a conflicting lock is held;
  // EINTR is retried.
  while (::flock(fd, operation | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    return fail(pathError("flock", path, errno));
  }
  return true;
}

}  // namespace base
