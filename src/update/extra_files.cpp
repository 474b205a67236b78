// Carrying the player's own files from an installed client into a new build of it.
#include "update/extra_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>

#include "base/files.h"
#include "base/quote.h"
#include "update/file_index.h"
#include "update/hashing.h"
#include "update/install.h"

namespace update {

namespace fs = std::filesystem;

namespace detail {
LinkFunc linkExtra = &::linkat;
}  // namespace detail

namespace {

base::Error carryError(base::Error cause) {
  return base::Error::wrap("Eigene Dateien übernehmen", std::move(cause));
}

base::Error inTheWay(const std::string& rel) {
  return carryError(
      base::Error(fmt::format("{}: an dieser Stelle liegt eine Datei des Clients", base::quoteShort(rel))));
}

// File systems without hard links, or without them here, refuse with these.
bool linkRefused(int err) {
  return err == EPERM || err == EXDEV || err == EMLINK || err == EOPNOTSUPP;
}

// Every path of the index's entries, and every folder leading to one.
void addClientPaths(const FileIndex& index, std::unordered_set<std::string>& paths) {
  for (const IndexEntry& e : index.entries) {
    for (auto slash = e.path.find('/'); slash != std::string::npos; slash = e.path.find('/', slash + 1)) {
      paths.insert(e.path.substr(0, slash));
    }
    paths.insert(e.path);
  }
}

// A folder of the build, opened on first need and made there when it is missing (a
// folder of the player's, or one the build left out that holds the player's files).
class Destination {
 public:
  Destination(int rootFd, const fs::path& staging) : fd_(rootFd), staging_(staging) {}
  Destination(Destination& parent, std::string name, std::string rel)
      : parent_(&parent), staging_(parent.staging_), name_(std::move(name)), rel_(std::move(rel)) {}

  base::Result<int> open() {
    if (fd_ >= 0) return fd_;
    auto parentFd = parent_->open();
    if (!parentFd) return parentFd;
    own_ = base::UniqueFd(::openat(*parentFd, name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!own_ && errno == ENOENT) {
      // Ours to fill first; the folder's own mode comes once it is full.
      if (::mkdirat(*parentFd, name_.c_str(), 0700) != 0) {
        return base::fail(carryError(base::pathError("mkdir", staging_ / rel_, errno)));
      }
      made_ = true;
      own_ = base::UniqueFd(::openat(*parentFd, name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!own_) {
      if (errno == ENOTDIR || errno == ELOOP) return base::fail(inTheWay(rel_));
      return base::fail(carryError(base::pathError("open", staging_ / rel_, errno)));
    }
    fd_ = own_.get();
    return fd_;
  }
  bool made() const { return made_; }

 private:
  Destination* parent_ = nullptr;
  int fd_ = -1;
  base::UniqueFd own_;
  bool made_ = false;
  const fs::path& staging_;
  std::string name_;
  std::string rel_;
};

class Carrier {
 public:
  Carrier(const base::Context& ctx, const fs::path& installDir, const fs::path& staging,
          std::unordered_set<std::string> client)
      : ctx_(ctx), installDir_(installDir), staging_(staging), client_(std::move(client)) {
    // A file of the player's that one of the build's files was linked from (its content
    // matched) must not stay one file with it.
    for (const InstalledFile& f : scanInstalled(staging)) {
      struct stat st;
      if (::lstat((staging / f.path).c_str(), &st) == 0 && st.st_nlink > 1) buildInodes_.emplace(st.st_dev, st.st_ino);
    }
  }

  // Carries what of the folder `from` (at `rel` below the install folder, "" for itself)
  // is the player's into `to`, the same folder in the build.
  base::Error folder(int from, const std::string& rel, Destination& to) {
    auto names = base::listFolder(from, installDir_ / rel);
    if (!names) return carryError(names.error());
    std::sort(names->begin(), names->end());
    for (const std::string& name : *names) {
      if (auto err = ctx_.err()) return err;
      if (rel.empty() && IsLauncherMarker(name)) continue;
      const std::string path = rel.empty() ? name : rel + "/" + name;
      struct stat st;
      if (::fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return carryError(base::pathError("stat", installDir_ / path, errno));
      }
      const bool players = !client_.contains(path);
      if (!S_ISDIR(st.st_mode)) {
        if (!players) continue;
        auto into = to.open();
        if (!into) return into.error();
        if (auto err = entry(from, name, path, st, *into)) return err;
        carried_ = true;
        continue;
      }
      base::UniqueFd below(::openat(from, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!below) return carryError(base::pathError("open", installDir_ / path, errno));
      Destination into(to, name, path);
      // The player's folders come along even when empty; the client's only for what they hold.
      if (players) {
        if (auto opened = into.open(); !opened) return opened.error();
      }
      if (auto err = folder(below.get(), path, into)) return err;
      if (into.made()) {
        carried_ = true;
        auto fd = into.open();
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        if (::fchmod(*fd, st.st_mode & 07777) != 0 || ::futimens(*fd, times) != 0) {
          return carryError(base::pathError("chmod", staging_ / path, errno));
        }
      }
    }
    return {};
  }

  bool carried() const { return carried_; }

 private:
  // One entry that is not a folder, into the build's folder `to`.
  base::Error entry(int from, const std::string& name, const std::string& path, const struct stat& st, int to) {
    const bool shared = S_ISREG(st.st_mode) && st.st_nlink > 1 && buildInodes_.contains({st.st_dev, st.st_ino});
    if (!shared) {
      // Never AT_SYMLINK_FOLLOW: a link is linked as itself.
      if (detail::linkExtra(from, name.c_str(), to, name.c_str(), 0) == 0) return {};
      if (errno == EEXIST) return inTheWay(path);
      if (!linkRefused(errno)) return carryError(base::pathError("link", installDir_ / path, errno));
    }
    if (S_ISREG(st.st_mode)) return copyFile(from, name, path, st, to);
    if (S_ISLNK(st.st_mode)) return copyLink(from, name, path, st, to);
    // A pipe or a socket holds nothing to keep.
    return {};
  }

  base::Error copyFile(int from, const std::string& name, const std::string& path, const struct stat& st, int to) {
    base::UniqueFd in(::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!in) return carryError(base::pathError("open", installDir_ / path, errno));
    const fs::path target = staging_ / path;
    base::UniqueFd out(::openat(to, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return errno == EEXIST ? inTheWay(path) : carryError(base::pathError("open", target, errno));
    if (auto err = base::copyContents(in.get(), out.get(), installDir_ / path, target)) return carryError(err);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::fchmod(out.get(), st.st_mode & 07777) != 0 || ::futimens(out.get(), times) != 0) {
      return carryError(base::pathError("chmod", target, errno));
    }
    if (auto err = out.close(target)) return carryError(err);
    return {};
  }

  base::Error copyLink(int from, const std::string& name, const std::string& path, const struct stat& st, int to) {
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    const ssize_t n = ::readlinkat(from, name.c_str(), target.data(), target.size());
    if (n < 0) return carryError(base::pathError("readlink", installDir_ / path, errno));
    target.resize(static_cast<std::size_t>(n));
    if (::symlinkat(target.c_str(), to, name.c_str()) != 0) {
      return errno == EEXIST ? inTheWay(path) : carryError(base::pathError("symlink", staging_ / path, errno));
    }
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    (void)::utimensat(to, name.c_str(), times, AT_SYMLINK_NOFOLLOW);
    return {};
  }

  const base::Context& ctx_;
  const fs::path& installDir_;
  const fs::path& staging_;
  const std::unordered_set<std::string> client_;
  std::set<std::pair<dev_t, ino_t>> buildInodes_;
  bool carried_ = false;
};

}  // namespace

base::Error CarryExtraFiles(const base::Context& ctx, const fs::path& installDir, const fs::path& staging) {
  std::unordered_set<std::string> client;
  auto built = ReadInstallationRecord(staging);
  if (!built) return carryError(base::Error::wrap("Dateiliste des neuen Clients lesen", built.error()));
  addClientPaths(*built, client);
  // Without a record of its own (an older launcher installed it, or it is unreadable),
  // the installed client is what the build is.
  if (auto recorded = ReadInstallationRecord(installDir)) addClientPaths(*recorded, client);

  base::UniqueFd from(::open(installDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!from) return carryError(base::pathError("open", installDir, errno));
  base::UniqueFd to(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!to) return carryError(base::pathError("open", staging, errno));
  Carrier carrier(ctx, installDir, staging, std::move(client));
  Destination root(to.get(), staging);
  if (auto err = carrier.folder(from.get(), "", root)) return err;
  if (!carrier.carried()) return {};
  // The old tree goes right after the swap; what came along must be on disk before.
  if (auto err = syncTree(staging)) return carryError(err);
  return {};
}

}  // namespace update
