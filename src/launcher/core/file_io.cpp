#include "launcher/core/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "base/files.h"

namespace launcher {

namespace fs = std::filesystem;

base::Result<FileText> readSmallFile(const fs::path& path, ReadLimit limit) {
  // O_NONBLOCK keeps the open itself from waiting for a writer on a FIFO.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return base::fail(base::pathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::fail(base::pathError("stat", path, errno));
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
    std::size_t room = limit.bytes - out.data.size();
    if (static_cast<std::size_t>(n) > room) {
      if (limit.failWhenLonger) return base::fail(base::Error(path.string() + ": Datei ist zu groß"));
      out.data.append(buf, room);
      out.truncated = true;
      break;
    }
    out.data.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

namespace {

// Follows symbolic links at `path` so that the rename replaces the file the
// user's link points to instead of turning the link into a plain file.
base::Result<fs::path> finalTarget(fs::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return path;  // a new file, or a link to one that does not exist yet
      return base::fail(base::pathError("lstat", path, errno));
    }
    if (!S_ISLNK(st.st_mode)) return path;
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return base::fail(base::pathError("readlink", path, errno));
    if (static_cast<std::size_t>(n) >= target.size()) continue;  // link changed under us; look again
    target.resize(static_cast<std::size_t>(n));
    fs::path next(target);
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return base::fail(base::pathError("open", path, ELOOP));
}

std::string randomSuffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::to_string(rng() % 1000000000000ULL);
}

}  // namespace

base::Error writeFileAtomic(const fs::path& path, std::string_view data, mode_t newMode,
                            const std::function<void()>& beforeRename) {
  auto target = finalTarget(path);
  if (!target) return target.error();
  const fs::path folder = target->parent_path().empty() ? fs::path(".") : target->parent_path();

  struct stat st {};
  bool exists = ::stat(target->c_str(), &st) == 0;

  base::UniqueFd fd;
  fs::path temp;
  for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
    // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) about "." + std::string.
    std::string name = ".";
    name += target->filename().string();
    name += ".tmp-";
    name += randomSuffix();
    temp = folder / name;
    fd = base::UniqueFd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, newMode));
    if (!fd && errno != EEXIST) return base::pathError("open", path, errno);
  }
  if (!fd) return base::pathError("open", path, EEXIST);

  auto fail = [&](base::Error err) {
    fd = base::UniqueFd();
    ::unlink(temp.c_str());
    return err;
  };
  if (exists && ::fchmod(fd.get(), st.st_mode & 07777) != 0) return fail(base::pathError("chmod", path, errno));
  if (auto err = base::writeAll(fd.get(), data, path)) return fail(err);
  if (::fsync(fd.get()) != 0) return fail(base::pathError("sync", path, errno));
  if (auto err = fd.close(path)) return fail(err);
  if (beforeRename) beforeRename();
  if (::rename(temp.c_str(), target->c_str()) != 0) return fail(base::pathError("rename", path, errno));
  // The rename is only durable once the folder's entry is on disk.
  if (auto err = base::syncPath(folder)) return err;
  return {};
}

}  // namespace launcher
