/*
 * Replaces a path with another while keeping the old one beside it. swapWithBackup first tries an
 * atomic exchange and falls back to renaming the target aside and the replacement in, undoing its
 * own steps when a later one fails. restoreFromBackup repairs what a fallback cut short between
 * its two renames leaves behind: a missing target with a backup present.
 */
#include "base/swap.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <thread>

#include "base/files.h"

namespace base {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a dangling symbolic link counts as present. Any failure other than ENOENT, such
// as EACCES, also counts as present.
bool missing(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// The error chain keeps only the first cause; the second appears in the text alone.
Error bothFailed(std::string_view first, const Error& cause, std::string_view second, const Error& secondCause) {
  return Error::withCause(fmt::format("{}: {}; {}: {}", first, cause.text(), second, secondCause.text()), cause);
}

}  // namespace

fs::path backupPath(const fs::path& target) {
  fs::path backup = target;
  backup += kBackupSuffix;
  return backup;
}

Result<fs::path> swapWithBackup(const fs::path& target, const fs::path& replacement, const SwapOptions& o) {
  const SwapWording& w = o.wording;
  const fs::path backup = backupPath(target);
  const auto deadline = std::chrono::steady_clock::now() + o.retryFor.value_or(std::chrono::seconds(0));
  bool movedAside = false;
  for (;;) {
    // Checked on every pass, because the target may vanish while retries wait.
    if (missing(target)) break;  // nothing to back up; the replacement is simply moved in
    (void)removeTree(backup);
    // The exchange leaves no instant without a target.
    Error err = o.exchange(replacement, target);
    if (!err) {
      if (o.oldGoes == SwapOptions::OldGoes::toReplacementPath) return replacement;
      // The exchange left the old one at the replacement path, and renaming it to the backup path
      // fulfils OldGoes::toBackup. If that rename fails, a second exchange puts the old one back
      // at the target before the loop retries or gives up.
      if (std::rename(replacement.c_str(), backup.c_str()) == 0) return backup;
      err = w.renameError(replacement, backup, errno);
      if (auto undoErr = o.exchange(replacement, target)) return fail(bothFailed(w.moveAside, err, w.undo, undoErr));
    } else if (exchangeUnsupported(err)) {
      if (std::rename(target.c_str(), backup.c_str()) == 0) {
        movedAside = true;
        break;
      }
      const int errnum = errno;
      // The target vanished between the check and the rename, so there is nothing to move aside
      // and the replacement simply moves in.
      if (errnum == ENOENT) break;
      err = w.renameError(target, backup, errnum);
    } else if (!o.retryFor || missing(replacement)) {
      // Any other exchange failure is final when no retries were asked for, or once the
      // replacement is gone, since retrying could not succeed then.
      return fail(Error::wrap(w.moveIn, err));
    }
    // A target that could not be moved aside is final without retryFor, or once the deadline has
    // passed.
    if (!o.retryFor || std::chrono::steady_clock::now() > deadline) return fail(Error::wrap(w.moveAside, err));
    std::this_thread::sleep_for(o.retryInterval);
  }
  if (o.moveIn(replacement.c_str(), target.c_str()) != 0) {
    const Error err = w.renameError(replacement, target, errno);
    // Only the fallback path moved the old one aside; after a missing target there is nothing to
    // put back.
    if (movedAside && std::rename(backup.c_str(), target.c_str()) != 0) {
      return fail(bothFailed(w.moveIn, err, w.restore, w.renameError(backup, target, errno)));
    }
    return fail(Error::wrap(w.moveIn, err));
  }
  return movedAside ? backup : fs::path();
}

Error restoreFromBackup(const fs::path& target, const SwapWording& w) {
  const fs::path backup = backupPath(target);
  if (!missing(target) || missing(backup)) return {};
  if (std::rename(backup.c_str(), target.c_str()) != 0) {
    return Error::wrap(w.restore, w.renameError(backup, target, errno));
  }
  if (auto err = syncPath(target.parent_path())) return Error::wrap(w.restore, err);
  return {};
}

}  // namespace base
