#include "base/atomic_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>

#include "base/files.h"

namespace base {

namespace fs = std::filesystem;

namespace {

// Follows symbolic links at `path` so that the rename replaces the file the
// user's link points to instead of turning the link into a plain file.
Result<fs::path> finalTarget(fs::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return path;  // a new file, or a link to one that does not exist yet
      return fail(pathError("lstat", path, errno));
    }
    if (!S_ISLNK(st.st_mode)) return path;
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return fail(pathError("readlink", path, errno));
    if (static_cast<std::size_t>(n) >= target.size()) continue;  // link changed under us; look again
    target.resize(static_cast<std::size_t>(n));
    fs::path next(target);
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return fail(pathError("open", path, ELOOP));
}

std::string randomSuffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::to_string(rng() % 1000000000000ULL);
}

}  // namespace

Error writeFileAtomic(const fs::path& path, std::string_view data, mode_t newMode,
                      const std::function<void()>& beforeRename) {
  auto target = finalTarget(path);
  if (!target) return target.error();
  const fs::path folder = target->parent_path().empty() ? fs::path(".") : target->parent_path();

  struct stat st {};
  bool exists = ::stat(target->c_str(), &st) == 0;

  UniqueFd fd;
  fs::path temp;
  for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
    // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) about "." + std::string.
    std::string name = ".";
    name += target->filename().string();
    name += ".tmp-";
    name += randomSuffix();
    temp = folder / name;
    fd = UniqueFd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, newMode));
    if (!fd && errno != EEXIST) return pathError("open", path, errno);
  }
  if (!fd) return pathError("open", path, EEXIST);
  // Held until the file is renamed or removed: a sweep of temporary files left by killed
  // writers sees that this one still has a writer and leaves it alone. The lock belongs to
  // the open file, so a second descriptor keeps it after the first is closed below.
  (void)::flock(fd.get(), LOCK_EX | LOCK_NB);
  const UniqueFd holdLock(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));

  auto discard = [&](Error err) {
    fd = UniqueFd();
    ::unlink(temp.c_str());
    return err;
  };
  if (exists && ::fchmod(fd.get(), st.st_mode & 07777) != 0) return discard(pathError("chmod", path, errno));
  if (auto err = writeAll(fd.get(), data, path)) return discard(err);
  if (::fsync(fd.get()) != 0) return discard(pathError("sync", path, errno));
  if (auto err = fd.close(path)) return discard(err);
  if (beforeRename) beforeRename();
  if (::rename(temp.c_str(), target->c_str()) != 0) return discard(pathError("rename", path, errno));
  // The rename is only durable once the folder's entry is on disk.
  if (auto err = syncPath(folder)) return err;
  return {};
}

Error replaceFileThrough(const fs::path& path, const fs::path& temp, std::string_view data, mode_t mode) {
  // Removing a link or a file only takes its name; O_EXCL then refuses anything that
  // took the name again in between, a link included.
  ::unlink(temp.c_str());
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return pathError("open", temp, errno);
  auto discard = [&](Error err) {
    fd = UniqueFd();
    ::unlink(temp.c_str());
    return err;
  };
  if (auto err = writeAll(fd.get(), data, temp)) return discard(err);
  if (::fsync(fd.get()) != 0) return discard(pathError("sync", temp, errno));
  if (auto err = fd.close(temp)) return discard(err);
  if (::rename(temp.c_str(), path.c_str()) != 0) return discard(pathError("rename", temp, errno));
  const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  return syncPath(folder);
}

}  // namespace base
