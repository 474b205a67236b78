// Putting a new file or folder in place of an old one, keeping the old one as a backup.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/exchange.h"

namespace base {

// Appended to a path's text to name its backup while a swap is under way.
inline constexpr std::string_view kBackupSuffix = ".previous";

// "<target>.previous".
std::filesystem::path backupPath(const std::filesystem::path& target);

// How a caller words the failures of a swap: each text is the prefix of "<text>: <cause>".
struct SwapWording {
  std::string_view moveAside;  // the old one could not be moved out of the way
  std::string_view moveIn;     // the new one could not be moved into place
  std::string_view restore;    // the old one could not be put back
  std::string_view undo;       // an exchange could not be undone
  // The cause of a failed rename.
  Error (*renameError)(const std::filesystem::path& from, const std::filesystem::path& to, int errnum);
};

struct SwapOptions {
  SwapWording wording;
  // Where the old one ends up: at the new one's former path wherever the two were
  // exchanged (the backup after two renames), or always at the backup.
  enum class OldGoes { toReplacementPath, toBackup } oldGoes = OldGoes::toBackup;
  // How long to retry while the target resists being moved (a program still ending may
  // hold it); none: the first failure is final.
  std::optional<std::chrono::steady_clock::duration> retryFor;
  std::chrono::steady_clock::duration retryInterval{};
  // The exchange, and the rename that moves the new one in; tests make them fail.
  Error (*exchange)(const std::filesystem::path& a, const std::filesystem::path& b) = &exchangePaths;
  int (*moveIn)(const char* from, const char* to) = &std::rename;
};

// Puts `replacement` at `target`, in one atomic exchange where the file system can,
// otherwise by moving the target to its backup path and the replacement in (an instant
// in which the target is missing, which restoreFromBackup repairs). Whatever sits at the
// backup path is removed first. A missing target simply receives the replacement. When
// the new one cannot be moved in, the old one is put back. Returns where the old one is
// now, empty when there was none. Nothing is flushed to disk; that is the caller's step.
//
// Errors, worded by the caller: a failed exchange (or, retrying, one with the
// replacement gone) is "<moveIn>: <cause>"; a target that cannot be moved aside, or
// keeps resisting until the retries end, is "<moveAside>: <cause>", with
// "; <undo>: <cause>" when an exchange could not be undone; a failed move-in is
// "<moveIn>: <cause>", with "; <restore>: <cause>" when the old one could not go back.
Result<std::filesystem::path> swapWithBackup(const std::filesystem::path& target,
                                             const std::filesystem::path& replacement, const SwapOptions& options);

// Puts the backup back where the target is missing, as a swap cut short between its two
// renames leaves it, and flushes the folder; "<restore>: <cause>" when that fails.
// Nothing happens while the target exists or no backup does.
Error restoreFromBackup(const std::filesystem::path& target, const SwapWording& wording);

}  // namespace base
