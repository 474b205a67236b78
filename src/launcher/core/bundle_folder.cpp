#include "launcher/core/bundle_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "base/app_folder.h"
#include "base/files.h"
#include "base/swap.h"
#include "launcher/core/paths.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;

// Opened for a lock only: never follows a link, never blocks on a special file.
base::UniqueFd openForLock(const std::string& path) {
  return base::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
}

// Held now by us; any failure to take it counts as held by another.
bool tryLock(int fd, int operation) {
  auto held = base::tryFlock(fd, operation, {});
  return held && *held;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string bundleOfExecutable(const std::string& executable) {
  std::string bundle = base::app_folder::folderOfProgram(executable);
  if (bundle.ends_with(base::kBackupSuffix)) bundle.resize(bundle.size() - base::kBackupSuffix.size());
  return bundle.ends_with(base::app_folder::kExtension) ? bundle : std::string();
}

bool heldByUpdater(const std::string& path) {
  base::UniqueFd fd = openForLock(path);
  if (!fd) return false;
  // A shared lock is refused only while someone holds an exclusive one; ours goes with fd.
  auto shared = base::tryFlock(fd.get(), LOCK_SH, path);
  return shared && !*shared;
}

bool waitForUpdater(const std::string& path, std::chrono::steady_clock::duration limit,
                    std::chrono::steady_clock::duration poll) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (heldByUpdater(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

base::Error sweepBundleFolder(const std::string& bundle, const std::string& runningFrom) {
  const std::string backup = base::backupPath(bundle).string();
  // A backup is ours to touch only while no updater holds it; we never remove the one we run from.
  const bool restore = !exists(bundle);
  if (exists(backup) && (restore || backup != runningFrom)) {
    base::UniqueFd held = openForLock(backup);
    if (held && tryLock(held.get(), LOCK_EX)) {
      if (restore) {
        if (auto err = base::restoreFromBackup(bundle, base::app_folder::kSwapWording)) return err;
      } else {
        (void)base::removeTree(backup);
      }
    }
  }

  std::error_code ec;
  for (fs::directory_iterator it(parentDir(bundle), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kLauncherDownloadPrefix) && !name.starts_with(kLauncherUnpackPrefix)) continue;
    base::UniqueFd held = openForLock(it->path().string());
    if (!held || !tryLock(held.get(), LOCK_EX)) continue;
    (void)base::removeTree(it->path());
  }
  return {};
}

}  // namespace launcher
