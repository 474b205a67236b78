// A client installation on disk: its marker files, how it is recognised, and how a new
// version is assembled beside the old one and swapped in with a backup.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace update {

namespace fs = std::filesystem;

// The version marker in the install folder: the installed version and one line feed.
inline constexpr std::string_view kVersionMarker = ".orvn-version";
// The executable marker: the game program's path inside the folder, "/"-separated, no line end.
inline constexpr std::string_view kExecutableMarker = ".orvn-executable";
// Appended to the install folder's path text to name the backup during a swap.
inline constexpr std::string_view kBackupSuffix = ".previous";
// Staging folders are created beside the install folder under this prefix plus a random part.
inline constexpr std::string_view kStagingPrefix = ".orvn-client-staging-";
// Downloaded client archives beside the install folder: prefix, random part, suffix.
inline constexpr std::string_view kClientArchivePrefix = ".orvn-client-";
inline constexpr std::string_view kClientArchiveSuffix = ".zip";

// Version reported for a folder without a readable version marker.
inline constexpr std::string_view kNoVersion = "0.0.0";

// Whether `folder` holds a version marker (links followed). Any failure to look it up,
// missing or not permitted, counts as no installation.
bool HasInstallation(const fs::path& folder);

// The version marker's content without surrounding white space, or "0.0.0" when it
// cannot be read. Not validated here.
std::string InstalledVersion(const fs::path& folder);

// The absolute path of `relative` inside `folder`, cleaned. A leading "/" does not make
// `relative` absolute. Touches the file system only to make `folder` absolute.
// Errors: "Client-Artefakt enthält keinen ausführbaren Pfad" for an empty path,
// "unsicherer Client-Pfad %q" for one that leads outside the folder.
base::Result<fs::path> ExecutablePath(const fs::path& folder, std::string_view relative);

// Unpacks the verified client archive into a fresh staging folder beside `installDir`,
// checks and marks the game program (when `executable` is not empty), writes the version
// marker, flushes the new tree to stable storage, moves the old installation to the
// backup path, renames the staging folder into place and deletes the backup. When the
// activation fails, the old installation is put back. The staging folder is gone on every
// way out. `installDir` must be clean and absolute. Runs on the caller's task; callers make
// sure that only one installation runs at a time.
base::Error InstallClientWithExecutable(const fs::path& archive, const fs::path& installDir, std::string_view version,
                                        std::string_view executable);

namespace detail {
// The rename that activates a staged installation. Tests replace it to make activation
// fail after the old installation has been moved aside, which no real fault does on demand.
using RenameFunc = int (*)(const char* from, const char* to);
extern RenameFunc activationRename;
}  // namespace detail

// Flushes everything written below `root` to stable storage (the whole file system it
// lives on). Exposed for measuring.
base::Error syncTree(const fs::path& root);

}  // namespace update
