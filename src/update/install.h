// A client installation on disk: its marker files, how it is recognised, and how a new
// version is assembled beside the old one and swapped in with a backup.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/files.h"
#include "update/archive.h"
#include "update/file_index.h"
#include "update/markers.h"

namespace update {

namespace fs = std::filesystem;

// Staging folders are created beside the install folder under this prefix plus a random part.
inline constexpr std::string_view kStagingPrefix = ".orvn-client-staging-";
// Downloaded client archives beside the install folder: prefix, random part, suffix.
inline constexpr std::string_view kClientArchivePrefix = ".orvn-client-";
inline constexpr std::string_view kClientArchiveSuffix = ".zip";

// The kept part of an interrupted client archive download: prefix, the start of the
// archive's SHA-256, suffix; its record lies beside it under the part's name plus
// kPartRecordSuffix. Checked before kClientArchivePrefix, which it shares.
inline constexpr std::string_view kClientPartPrefix = ".orvn-client-part-";
inline constexpr std::string_view kPartRecordSuffix = ".json";
// A kept part older than this is not worth continuing.
inline constexpr std::chrono::hours kPartMaxAge{24 * 7};

// What a kept part was downloaded as.
struct PartRecord {
  std::string url;
  std::int64_t size = 0;
  std::string sha256;
  // The server's strong ETag or Last-Modified for the part's bytes.
  std::string validator;
  // When the part was last written to, in seconds since the epoch.
  std::int64_t when = 0;
};

// The kept part's file name for an archive with this SHA-256 (lower-cased).
std::string ClientPartName(std::string_view sha256);
fs::path PartRecordPath(const fs::path& part);
// Writes the record beside `part`, replacing any, flushed to stable storage; never
// through a link (see base::replaceFileThrough).
base::Error WritePartRecord(const fs::path& part, const PartRecord& record);
// The record beside `part`; nullopt when there is none, it is a link, it does not
// parse, or its validator is neither empty nor one that If-Range may carry.
std::optional<PartRecord> ReadPartRecord(const fs::path& part);

// Probe files with which the launcher tests that it may write beside the install folder.
inline constexpr std::string_view kWriteCheckPrefix = ".orvn-write-check-";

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

// The lock file that launchers of older versions left in the install folder's parent.
// One that still holds it is installing there; the sweep removes it once nobody does.
inline constexpr std::string_view kOldInstallLockName = ".orvn-install.lock";

// Receives what went wrong without stopping the work (the old installation that could
// not be removed after a successful update). Runs on the installing thread.
using WarningFunc = std::function<void(const base::Error&)>;

// The install folder with its own symbolic link resolved: when `installDir` itself is a
// link (a chain is followed to its end), the folder it points to, made absolute against
// the link's folder and cleaned; otherwise `installDir` unchanged. Links in the parent
// folders are kept. A dangling link gives its target, where an installation then lands,
// so the link works afterwards. Only for a link loop: "Client-Ordner auflösen: …".
base::Result<fs::path> ResolveInstallFolder(const fs::path& installDir);

// Exclusive right to install beside one folder, held from the download to the swap.
// Taken with flock on the install folder's parent itself, so it covers every
// installation in that parent, whose leftovers the sweep removes, and leaves no file
// behind. Released when the object goes, and by the kernel when the process dies.
// Move-only; not thread-bound.
class InstallLock {
 public:
  InstallLock(InstallLock&&) noexcept = default;
  InstallLock& operator=(InstallLock&&) noexcept = default;
  // The install folder with its own link resolved (see ResolveInstallFolder): install here.
  const fs::path& installDir() const { return installDir_; }

 private:
  friend base::Result<InstallLock> LockInstallFolder(std::string_view installDir);
  friend base::Error SweepInstallFolder(const InstallLock& lock, std::string_view keepPart,
                                        std::chrono::system_clock::time_point now);
  InstallLock(base::UniqueFd fd, base::UniqueFd oldLock, fs::path installDir)
      : fd_(std::move(fd)), oldLock_(std::move(oldLock)), installDir_(std::move(installDir)) {}
  base::UniqueFd fd_;
  // An older launcher's lock file, locked by us too while it exists.
  base::UniqueFd oldLock_;
  fs::path installDir_;
};

// Takes the install lock without waiting; creates the parent folder when missing.
// Held elsewhere, by this launcher or by an older one through its lock file: "Es läuft
// bereits eine Installation im Ordner %s" with the parent.
base::Result<InstallLock> LockInstallFolder(std::string_view installDir);

// Puts right what an interrupted run left beside the locked install folder: a missing
// install folder whose backup exists is restored from it (never deleted); a backup
// beside a complete installation, staging folders and downloaded client archives are
// removed, and so are write-check probes and an older launcher's lock file. Only under
// the lock, since another run's staging folder and archive look the same. The only error
// is a restore that fails ("alte Installation wiederherstellen: …"); leftovers that
// cannot be removed stay for the next run.
// Kept download parts go when they have no record or are older than kPartMaxAge;
// with `keepPart` (the file name of the part of the archive about to be installed)
// every other part goes too. Links, FIFOs and the like under a part's or record's name
// go as well (the name only); a folder there stays.
base::Error SweepInstallFolder(const InstallLock& lock, std::string_view keepPart = {},
                               std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Refuses early when `folder`'s file system has fewer than `needed` bytes free for us:
// "Nicht genug Speicherplatz in %s: benötigt %s, frei %s". `archive` is what the same
// operation's download already holds there (it stays until the unpacked files are in
// place); the refusal counts it into both figures, so that it names what the whole
// operation needs and what was free for it, not what is left beside its own download:
// "benötigt 600 MB (Download 300 MB, entpackt 300 MB), frei 399,6 MB" (sizes as
// base::formatSize shows them in this process).
base::Error CheckFreeSpace(const fs::path& folder, std::uint64_t needed, std::uint64_t archive = 0);

// Refuses a client whose paths do not fit below `installDir` and the folders beside it
// that the launcher builds, keeps and discards clients in (staging, backup): every such
// path must stay below PATH_MAX, or a later check, update or repair would fail on it.
// "Pfad im Client zu lang für den Installationsordner %q: %q ergäbe %d Bytes, höchstens %d".
base::Error CheckPathsFit(const fs::path& installDir, const FileIndex& index);

// Unpacks `archive` into a new folder "<prefix><random part>" in `parent`, once every
// unpacked entry is known to fit there, and returns that folder, removed with its
// contents when the guard goes unless taken. `ctx` is looked at between entries.
// Errors: the free-space refusal, "Staging-Verzeichnis erstellen: …", the archive's own.
// With `lock`, the new folder is flocked before anything lands in it, and the descriptor
// that holds the lock is handed back there (a sweep then leaves the folder alone).
// With `files`, they hold what ExtractZIP hands out there.
base::Result<base::ScopedTempPath> UnpackBeside(const base::Context& ctx, const fs::path& archive,
                                                const fs::path& parent, std::string_view prefix,
                                                base::UniqueFd* lock = nullptr,
                                                std::vector<ExtractedFile>* files = nullptr);

// Creates the empty folder "<prefix><random part>" in `parent` (mode 0700), removed
// with its contents when the guard goes unless taken; with `lock`, flocked as
// UnpackBeside does. Errors: "Staging-Verzeichnis erstellen: …", "… sperren: …".
base::Result<base::ScopedTempPath> MakeStagingFolder(const fs::path& parent, std::string_view prefix,
                                                     base::UniqueFd* lock = nullptr);

// What every build of a client ends with, once its files are in `staging`: the game
// program checked and marked (when `executable` is not empty), the installation record
// and the version marker written and the tree flushed to stable storage. `index` is
// the verified index of what was placed.
base::Error FinishStagedClient(const fs::path& staging, std::string_view version, std::string_view executable,
                               const FileIndex& index);

// What the caller of a full build already knows of its archive, so that the
// installation record takes no second pass over it.
struct KnownArchive {
  // Its SHA-256, as its download checked it. Unknown, the archive is read once more.
  std::optional<Sha256Digest> sha256;
  // The release's file index of it, fetched and checked. Written as the record as it
  // is when it names an archive of that size and of the digest above; otherwise the
  // record is built from what unpacking saw.
  const FileIndex* index = nullptr;
};

// The installation record in `folder` (kIndexMarker), read without following a link in
// its place and parsed; errors are the reader's and the index parser's, for the caller
// to say whose record it is.
base::Result<FileIndex> ReadInstallationRecord(const fs::path& folder);

// Gives the installation in `installDir` the record a build of the same client left in
// `staging`, where it has none or another: for an installed client found identical to
// the build and so left in place. Written beside the old record and renamed over it, so
// that a crash leaves one or the other.
base::Error AdoptRecord(const fs::path& staging, const fs::path& installDir);

// The build stage of a client update: the new client assembled in a staging folder
// beside `installDir` (its parent exists). Here every file comes from the verified
// archive, unpacked after checking that it fits; the game program is checked and
// marked (when `executable` is not empty), the installation record (the release's
// index, or one of the archive's layout and the digests taken while unpacking) and
// the version marker written, and the tree flushed to stable storage, since the old
// installation goes right after the swap. The staging folder goes with the returned
// guard unless the commit takes it.
base::Result<base::ScopedTempPath> BuildClientFromArchive(const base::Context& ctx, const fs::path& archive,
                                                          const fs::path& installDir, std::string_view version,
                                                          std::string_view executable, const KnownArchive& known = {});

// The commit stage: swaps the staging folder in for `installDir` (link already
// resolved), in one atomic exchange where the file system can, otherwise by moving the
// old installation to the backup path and the new one into place (a crash between the
// two is repaired by SweepInstallFolder or the next installation); a new one that
// cannot be moved in puts the old one back. A cancelled `ctx` ends it before anything
// changes, the last point at which the old installation stays as it was. Returns where
// the old installation is now (empty when there was none), under a name the sweep
// removes, once the swap is on disk.
base::Result<fs::path> CommitClient(const base::Context& ctx, base::ScopedTempPath staging, const fs::path& installDir);

// Both stages for one archive, then the old installation removed; when that fails the
// update still stands and `warn` hears of it. The staging folder is gone on every way
// out. A link at `installDir` is resolved and the installation lands at its target.
// `ctx` is looked at between entries and before the swap; a cancelled run returns its
// error with the installation untouched. Runs on the caller's task; the caller holds
// the install lock.
//
// With `oldInstallation` given, the old installation is not removed but its place is
// stored there (empty when there was none), for DiscardOldInstallation once the new
// client is in use: removing a large tree takes seconds that no player should wait for.
// Until then the old tree sits under a name that SweepInstallFolder removes.
//
// `known` is handed to BuildClientFromArchive.
base::Error InstallClientWithExecutable(const base::Context& ctx, const fs::path& archive, const fs::path& installDir,
                                        std::string_view version, std::string_view executable,
                                        const WarningFunc& warn = {}, fs::path* oldInstallation = nullptr,
                                        const KnownArchive& known = {});

// Removes what InstallClientWithExecutable left at `old`; the caller still holds the
// install lock. A removal cut short leaves only what the sweep removes. The error reads
// "Client aktualisiert, Backup konnte nicht entfernt werden: …".
base::Error DiscardOldInstallation(const fs::path& old);
base::Error InstallClientWithExecutable(const fs::path& archive, const fs::path& installDir, std::string_view version,
                                        std::string_view executable);

namespace detail {
// The rename that activates a staged installation where no exchange happens. Tests
// replace it to make activation fail after the old installation has been moved aside,
// which no real fault does on demand.
using RenameFunc = int (*)(const char* from, const char* to);
extern RenameFunc activationRename;
// The atomic exchange of staging folder and installation; tests make it refuse as a
// file system without exchange does.
using ExchangeFunc = base::Error (*)(const fs::path& a, const fs::path& b);
extern ExchangeFunc exchangeFolders;
}  // namespace detail

// Flushes everything written below `root` to stable storage (the whole file system it
// lives on). Exposed for measuring.
base::Error syncTree(const fs::path& root);

}  // namespace update
