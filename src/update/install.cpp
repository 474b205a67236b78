#include "update/install.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <nlohmann/json.hpp>
#include <system_error>
#include <unordered_map>

#include "base/atomic_file.h"
#include "base/exchange.h"
#include "base/files.h"
#include "base/quote.h"
#include "base/sizes.h"
#include "base/swap.h"
#include "base/text.h"
#include "update/archive.h"
#include "update/hashing.h"
#include "update/validator.h"

namespace update {

namespace {

bool entryExists(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

base::Result<fs::path> makeStagingFolder(const fs::path& parent) {
  std::string pattern = (parent / (std::string(kStagingPrefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return base::fail(base::pathError("mkdtemp", pattern, errno));
  return fs::path(pattern);
}

// Removes an old tree. It is first renamed to a staging name, so that its own name is
// either complete or gone at every instant and a removal cut short by a crash leaves
// only something the sweep recognises as ours.
base::Error discardTree(const fs::path& path, const fs::path& parent) {
  if (!entryExists(path)) return {};
  fs::path doomed = path;
  if (path.filename().string().starts_with(kStagingPrefix)) return base::removeTree(doomed);
  if (auto trash = makeStagingFolder(parent)) {
    // Renaming a folder over an empty one replaces it; a file cannot, and goes in place.
    if (::rename(path.c_str(), trash->c_str()) == 0) {
      doomed = *trash;
    } else {
      ::rmdir(trash->c_str());
    }
  }
  return base::removeTree(doomed);
}

// The client swap's rename errors name the path that was moved.
base::Error renameError(const fs::path& from, const fs::path&, int errnum) {
  return base::pathError("rename", from, errnum);
}

constexpr base::SwapWording kClientSwap{
    .moveAside = "bestehenden Client sichern",
    .moveIn = "neuen Client aktivieren",
    .restore = "alte Installation wiederherstellen",
    .undo = "Rücktausch fehlgeschlagen",
    .renameError = &renameError,
};

// Replaces the file at `path` by a copy of itself, so that nothing else shares it.
base::Error unshareFile(const fs::path& path) {
  base::UniqueFd in(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!in || ::fstat(in.get(), &st) != 0) return base::pathError("open", path, errno);
  auto copy = base::createUniqueFile(path.parent_path(), ".orvn-copy-", "", 0600);
  if (!copy) return copy.error();
  base::ScopedTempPath guard{fs::path(copy->path)};
  if (auto err = base::copyContents(in.get(), copy->fd.get(), path, copy->path)) return err;
  if (::fchmod(copy->fd.get(), st.st_mode & 07777) != 0) return base::pathError("chmod", copy->path, errno);
  if (auto err = copy->fd.close(copy->path)) return err;
  if (::rename(copy->path.c_str(), path.c_str()) != 0) return base::pathError("rename", copy->path, errno);
  (void)guard.take();
  return {};
}

// Checks the game program inside the staging folder, makes it executable and marks it.
base::Error markExecutable(const fs::path& staging, std::string_view executable) {
  auto program = ExecutablePath(staging, executable);
  if (!program) return program.error();
  struct stat st;
  if (::stat(program->c_str(), &st) != 0) {
    return base::Error::wrap("Spielprogramm fehlt im Update", base::pathError("stat", *program, errno));
  }
  if (!S_ISREG(st.st_mode)) return base::Error("Spielprogramm ist keine reguläre Datei");
  const mode_t mode = (st.st_mode & 07777) | 0111;
  if (mode != (st.st_mode & 07777)) {
    // A file linked in from the installed client shares its mode with it: it gets a copy
    // of its own first, or the old installation kept for the way back would change too.
    if (st.st_nlink > 1) {
      if (auto err = unshareFile(*program)) return err;
    }
    if (::chmod(program->c_str(), mode) != 0) return base::pathError("chmod", *program, errno);
  }
  return base::writeNewFile(staging / kExecutableMarker, executable, 0644);
}

}  // namespace

namespace detail {
RenameFunc activationRename = &::rename;
ExchangeFunc exchangeFolders = &base::exchangePaths;
}  // namespace detail

bool HasInstallation(const fs::path& folder) {
  struct stat st;
  return ::stat((folder / kVersionMarker).c_str(), &st) == 0;
}

std::string InstalledVersion(const fs::path& folder) {
  auto content = base::readFile(folder / kVersionMarker);
  if (!content) return std::string(kNoVersion);
  return std::string(base::trim(*content));
}

base::Result<fs::path> ExecutablePath(const fs::path& folder, std::string_view relative) {
  if (relative.empty()) return base::fail(base::Error("Client-Artefakt enthält keinen ausführbaren Pfad"));
  auto absolute = base::absolutePath(folder);
  if (!absolute) return base::fail(absolute.error());
  const std::string& root = *absolute;
  // Joined as text so that a leading "/" in `relative` cannot replace the folder.
  std::string joined = cleanSlashPath(root + "/" + cleanSlashPath(relative));
  bool inside = joined == root || (root == "/" ? joined.starts_with('/') : joined.starts_with(root + "/"));
  if (!inside) {
    return base::fail(base::Error(fmt::format("unsicherer Client-Pfad {}", base::quoteShort(relative)),
                                  base::ErrorCode::unsafeInput));
  }
  return fs::path(joined);
}

base::Error syncTree(const fs::path& root) {
  base::UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return base::pathError("open", root, errno);
  // One call for the whole tree: the kernel writes back every dirty page and inode of the
  // file system and reports write-back errors since they were last seen on it.
  if (::syncfs(fd.get()) != 0) return base::pathError("syncfs", root, errno);
  return fd.close(root);
}

base::Result<fs::path> ResolveInstallFolder(const fs::path& installDir) {
  std::string path = cleanSlashPath(installDir.string());
  // The kernel's own limit for links followed in one lookup.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return fs::path(path);
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return base::fail(base::Error::wrap("Client-Ordner auflösen", base::pathError("readlink", path, errno)));
    target.resize(static_cast<std::size_t>(n));
    path = target.starts_with('/') ? cleanSlashPath(target)
                                   : cleanSlashPath(fs::path(path).parent_path().string() + "/" + target);
  }
  return base::fail(base::Error::wrap("Client-Ordner auflösen", base::pathError("readlink", installDir, ELOOP)));
}

namespace {

base::Error installRunning(const fs::path& parent) {
  return base::Error::withCode(fmt::format("Es läuft bereits eine Installation im Ordner {}", parent.string()),
                               std::make_error_code(std::errc::resource_unavailable_try_again));
}

// Takes the lock without waiting: true when we hold it now, false when another holds it.
base::Result<bool> tryLock(int fd, const fs::path& path) {
  auto held = base::tryFlock(fd, LOCK_EX, path);
  if (!held) return base::fail(base::Error::wrap("Installation sperren", held.error()));
  return held;
}

}  // namespace

base::Result<InstallLock> LockInstallFolder(std::string_view installDir) {
  auto resolved = ResolveInstallFolder(fs::path(installDir));
  if (!resolved) return base::fail(resolved.error());
  const fs::path parent = resolved->parent_path();
  if (auto err = base::makeFolders(parent))
    return base::fail(base::Error::wrap("Installationsverzeichnis vorbereiten", err));
  // The folder itself carries the lock, so no file of ours stays in the player's folder.
  base::UniqueFd fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return base::fail(base::Error::wrap("Installation sperren", base::pathError("open", parent, errno)));
  auto locked = tryLock(fd.get(), parent);
  if (!locked) return base::fail(locked.error());
  if (!*locked) return base::fail(installRunning(parent));

  // An older launcher locks its file instead; holding that too keeps it out while the
  // file exists. A file we cannot lock is left alone, and so is anything but a file.
  const fs::path oldLockPath = parent / kOldInstallLockName;
  base::UniqueFd oldLock(::open(oldLockPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (oldLock && (::fstat(oldLock.get(), &st) != 0 || !S_ISREG(st.st_mode))) oldLock = base::UniqueFd();
  if (oldLock) {
    auto oldLocked = tryLock(oldLock.get(), oldLockPath);
    if (oldLocked && !*oldLocked) return base::fail(installRunning(parent));
    if (!oldLocked) oldLock = base::UniqueFd();
  }
  return InstallLock(std::move(fd), std::move(oldLock), std::move(*resolved));
}

std::string ClientPartName(std::string_view sha256) {
  std::string name(kClientPartPrefix);
  for (char c : sha256.substr(0, 16)) name += static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
  return name + std::string(kClientArchiveSuffix);
}

fs::path PartRecordPath(const fs::path& part) {
  return fs::path(part.string() + std::string(kPartRecordSuffix));
}

base::Error WritePartRecord(const fs::path& part, const PartRecord& record) {
  const nlohmann::json j = {{"url", record.url},
                            {"size", record.size},
                            {"sha256", record.sha256},
                            {"validator", record.validator},
                            {"when", record.when}};
  const fs::path path = PartRecordPath(part);
  // The sweep removes a temporary file left under this name, which starts like a part's.
  return base::replaceFileThrough(path, path.string() + ".tmp", j.dump(), 0600);
}

std::optional<PartRecord> ReadPartRecord(const fs::path& part) {
  auto text = base::readFileNoFollow(PartRecordPath(part), 64 << 10);
  if (!text) return std::nullopt;
  auto j = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;
  PartRecord r;
  const auto str = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  const auto num = [&](const char* key, std::int64_t& out) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer()) return false;
    out = it->get<std::int64_t>();
    return true;
  };
  if (!str("url", r.url) || !str("sha256", r.sha256) || !str("validator", r.validator) || !num("size", r.size) ||
      !num("when", r.when)) {
    return std::nullopt;
  }
  // It goes into a request as it stands; empty only for a part that was complete.
  if (!r.validator.empty() && !isRangeValidator(r.validator)) return std::nullopt;
  return r;
}

namespace {

// Whether the kept part `name` in `parent` is worth keeping: recorded, under its own
// digest's name, recent, and (with `keepPart`) the one about to be installed.
bool keepsPart(const fs::path& parent, const std::string& name, std::string_view keepPart,
               std::chrono::system_clock::time_point now) {
  if (!keepPart.empty() && name != keepPart) return false;
  auto record = ReadPartRecord(parent / name);
  if (!record || ClientPartName(record->sha256) != name) return false;
  const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(record->when));
  return when <= now + std::chrono::minutes(5) && now - when < kPartMaxAge;
}

}  // namespace

base::Error SweepInstallFolder(const InstallLock& lock, std::string_view keepPart,
                               std::chrono::system_clock::time_point now) {
  const fs::path& installDir = lock.installDir();
  const fs::path parent = installDir.parent_path();
  const fs::path backup = base::backupPath(installDir);
  if (!entryExists(installDir) && entryExists(backup)) {
    if (auto err = base::restoreFromBackup(installDir, kClientSwap)) return err;
  } else if (HasInstallation(installDir)) {
    (void)discardTree(backup, parent);
  }

  // Locked by us, so no older launcher is using it.
  if (lock.oldLock_) ::unlink((parent / kOldInstallLockName).c_str());

  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code typeEc;
    if (name.starts_with(kClientPartPrefix)) {
      const bool isRecord = name.ends_with(kPartRecordSuffix);
      const std::string part = isRecord ? name.substr(0, name.size() - kPartRecordSuffix.size()) : name;
      const fs::file_type type = it->symlink_status(typeEc).type();
      // A link, FIFO or the like under a part's name would block every later download
      // there; unlinking takes only the name, never what a link points to. A folder
      // may hold what is not ours and stays: the download steps around it.
      if (type != fs::file_type::regular) {
        if (!typeEc && type != fs::file_type::directory) ::unlink(it->path().c_str());
        continue;
      }
      // A part and its record stay or go together.
      if (keepsPart(parent, part, keepPart, now) && (!isRecord || entryExists(parent / part))) continue;
      ::unlink(it->path().c_str());
    } else if (name.starts_with(kStagingPrefix) && it->symlink_status(typeEc).type() == fs::file_type::directory) {
      (void)base::removeTree(it->path());
    } else if (((name.starts_with(kClientArchivePrefix) && name.ends_with(kClientArchiveSuffix) &&
                 name.size() > kClientArchivePrefix.size() + kClientArchiveSuffix.size()) ||
                name.starts_with(kWriteCheckPrefix)) &&
               it->symlink_status(typeEc).type() == fs::file_type::regular) {
      ::unlink(it->path().c_str());
    }
  }
  return {};
}

base::Error CheckFreeSpace(const fs::path& folder, std::uint64_t needed, std::uint64_t archive) {
  struct statvfs vs;
  if (::statvfs(folder.c_str(), &vs) != 0) {
    return base::Error::wrap("Speicherplatz prüfen", base::pathError("statvfs", folder, errno));
  }
  const std::uint64_t available = static_cast<std::uint64_t>(vs.f_bavail) * vs.f_frsize;
  if (needed <= available) return {};
  const auto sum = [](std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; };
  std::string need = base::formatSize(sum(needed, archive));
  if (archive > 0)
    need += fmt::format(" (Download {}, entpackt {})", base::formatSize(archive), base::formatSize(needed));
  return base::Error::withCode(fmt::format("Nicht genug Speicherplatz in {}: benötigt {}, frei {}", folder.string(),
                                           need, base::formatSize(sum(available, archive))),
                               std::make_error_code(std::errc::no_space_on_device));
}

base::Error CheckPathsFit(const fs::path& installDir, const FileIndex& index) {
  // A staging folder's random part is a 64-bit number in decimal.
  constexpr std::size_t kRandomDigits = 20;
  const std::size_t root =
      std::max(installDir.native().size() + base::kBackupSuffix.size(),
               installDir.parent_path().native().size() + 1 + kStagingPrefix.size() + kRandomDigits);
  const IndexEntry* longest = nullptr;
  for (const IndexEntry& e : index.entries) {
    if (longest == nullptr || e.path.size() > longest->path.size()) longest = &e;
  }
  if (longest == nullptr) return {};
  const std::size_t total = root + 1 + longest->path.size();
  if (total < PATH_MAX) return {};
  return base::Error(
      fmt::format("Pfad im Client zu lang für den Installationsordner {}: {} ergäbe {} Bytes, höchstens {}",
                  base::quote(installDir.string()), base::quoteShort(longest->path), total, PATH_MAX - 1));
}

base::Result<base::ScopedTempPath> UnpackBeside(const base::Context& ctx, const fs::path& archive,
                                                const fs::path& parent, std::string_view prefix, base::UniqueFd* lock,
                                                std::vector<ExtractedFile>* files) {
  // The whole unpacked tree lands beside what is there, so all of it must fit now;
  // refusing here beats a full disk in the middle of unpacking.
  struct statvfs vs;
  auto needed = UnpackedSize(archive, ::statvfs(parent.c_str(), &vs) == 0 ? vs.f_frsize : 4096);
  if (!needed) return base::fail(needed.error());
  // A download on the same file system took its share of the space before this check:
  // the refusal names the whole operation's need against what was free for it.
  struct stat archiveStat {
  }, parentStat{};
  const std::uint64_t held = ::stat(archive.c_str(), &archiveStat) == 0 && ::stat(parent.c_str(), &parentStat) == 0 &&
                                     archiveStat.st_dev == parentStat.st_dev
                                 ? static_cast<std::uint64_t>(archiveStat.st_size)
                                 : 0;
  if (auto err = CheckFreeSpace(parent, *needed, held)) return base::fail(err);

  auto guard = MakeStagingFolder(parent, prefix, lock);
  if (!guard) return guard;
  if (auto err = ExtractZIP(ctx, archive, guard->path(), 0, files)) return base::fail(err);
  return guard;
}

base::Result<base::ScopedTempPath> MakeStagingFolder(const fs::path& parent, std::string_view prefix,
                                                     base::UniqueFd* lock) {
  auto folder = base::createUniqueFolder(parent, prefix, 0700);
  if (!folder) return base::fail(base::Error::wrap("Staging-Verzeichnis erstellen", folder.error()));
  base::ScopedTempPath guard{fs::path(*folder)};
  if (lock != nullptr) {
    *lock = base::UniqueFd(::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const char* step = !*lock ? "open" : "flock";
    if (!*lock || ::flock(lock->get(), LOCK_EX | LOCK_NB) != 0) {
      return base::fail(base::Error::wrap("Staging-Verzeichnis sperren", base::pathError(step, *folder, errno)));
    }
  }
  return guard;
}

base::Error InstallClientWithExecutable(const fs::path& archive, const fs::path& installDir, std::string_view version,
                                        std::string_view executable) {
  return InstallClientWithExecutable(base::Context::background(), archive, installDir, version, executable);
}

namespace {

// The record of a client unpacked from `archive`: the archive's layout, with the digests
// unpacking took of every file as it wrote it.
base::Result<FileIndex> RecordUnpacked(const fs::path& archive, const std::vector<ExtractedFile>& unpacked,
                                       const std::optional<Sha256Digest>& archiveSha256) {
  const auto failed = [](base::Error err) {
    return base::fail(base::Error::wrap("Dateiliste der Installation erstellen", std::move(err)));
  };
  auto index = BuildFileLayout(archive);
  if (!index) return failed(index.error());
  // Where two entries landed on one path, the later one is what extraction left there,
  // and the layout names that one.
  std::unordered_map<std::string_view, const ExtractedFile*> byPath;
  for (const ExtractedFile& f : unpacked) byPath[f.path] = &f;
  for (IndexEntry& e : index->entries) {
    if (e.kind != IndexEntryKind::file) continue;
    auto it = byPath.find(e.path);
    if (it == byPath.end() || it->second->size != e.size) {
      return failed(base::Error(fmt::format("{} nicht entpackt", base::quoteShort(e.path))));
    }
    e.sha256 = it->second->sha256;
  }
  if (archiveSha256) {
    index->archiveSha256 = *archiveSha256;
  } else {
    base::UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    auto digest = fd ? hashFile(fd.get(), index->archiveSize) : std::nullopt;
    if (!digest) return failed(base::Error(fmt::format("{} nicht lesbar", base::quote(archive.string()))));
    index->archiveSha256 = *digest;
  }
  return index;
}

}  // namespace

base::Result<base::ScopedTempPath> BuildClientFromArchive(const base::Context& ctx, const fs::path& archive,
                                                          const fs::path& installDir, std::string_view version,
                                                          std::string_view executable, const KnownArchive& known) {
  std::error_code ec;
  const auto archiveSize = fs::file_size(archive, ec);
  const bool indexed = known.index != nullptr && known.sha256 && known.index->archiveSha256 == *known.sha256 && !ec &&
                       known.index->archiveSize == archiveSize;
  if (indexed) {
    if (auto err = CheckPathsFit(installDir, *known.index)) return base::fail(err);
  }
  std::vector<ExtractedFile> unpacked;
  auto staging =
      UnpackBeside(ctx, archive, installDir.parent_path(), kStagingPrefix, nullptr, indexed ? nullptr : &unpacked);
  if (!staging) return staging;
  if (indexed) {
    if (auto err = FinishStagedClient(staging->path(), version, executable, *known.index)) return base::fail(err);
    return staging;
  }
  auto index = RecordUnpacked(archive, unpacked, known.sha256);
  if (!index) return base::fail(index.error());
  if (auto err = CheckPathsFit(installDir, *index)) return base::fail(err);
  if (auto err = FinishStagedClient(staging->path(), version, executable, *index)) return base::fail(err);
  return staging;
}

base::Result<FileIndex> ReadInstallationRecord(const fs::path& folder) {
  auto text = base::readFileNoFollow(folder / kIndexMarker, static_cast<std::size_t>(kFileIndexLimit));
  if (!text) return base::fail(text.error());
  return parseFileIndex(*text);
}

base::Error AdoptRecord(const fs::path& staging, const fs::path& installDir) {
  const auto limit = static_cast<std::size_t>(kFileIndexLimit);
  auto built = base::readFile(staging / kIndexMarker, limit);
  if (!built) return base::Error::wrap("Dateiliste der Installation lesen", built.error());
  auto have = base::readFile(installDir / kIndexMarker, limit);
  if (have && *have == *built) return {};
  // The install folder is the player's: whatever lies at the fixed temporary name is
  // never written through.
  if (auto err = base::replaceFileThrough(installDir / kIndexMarker, installDir / kNextIndexMarker, *built, 0644)) {
    return base::Error::wrap("Dateiliste der Installation schreiben", err);
  }
  return {};
}

base::Error FinishStagedClient(const fs::path& staging, std::string_view version, std::string_view executable,
                               const FileIndex& index) {
  if (!executable.empty()) {
    if (auto err = markExecutable(staging, executable)) return err;
  }
  // New files, never written into: a file at a marker's name may be linked to one of
  // the installed client's.
  if (auto err = base::writeNewFile(staging / kIndexMarker, formatFileIndex(index), 0644)) {
    return base::Error::wrap("Dateiliste der Installation schreiben", err);
  }
  if (auto err = base::writeNewFile(staging / kVersionMarker, std::string(version) + "\n", 0644)) {
    return base::Error::wrap("Versionsdatei schreiben", err);
  }
  // The old installation is deleted right after the swap; the new files must be on disk
  // before that, or a power cut could leave torn files and no backup.
  if (auto err = syncTree(staging)) return base::Error::wrap("neuen Client auf den Datenträger schreiben", err);
  return {};
}

base::Result<fs::path> CommitClient(const base::Context& ctx, base::ScopedTempPath staging,
                                    const fs::path& installDir) {
  if (auto err = ctx.err()) return base::fail(err);
  const fs::path parent = installDir.parent_path();
  const fs::path backup = base::backupPath(installDir);
  // A backup without an installation is what a crash between the two renames leaves:
  // the only good copy, so it goes back rather than away.
  if (!entryExists(installDir) && entryExists(backup)) {
    if (auto err = base::restoreFromBackup(installDir, kClientSwap)) return base::fail(err);
  }
  // Once renamed away, a stale backup that resists removal is no longer in the way.
  if (auto err = discardTree(backup, parent); err && entryExists(backup)) {
    return base::fail(base::Error::wrap("altes Backup entfernen", err));
  }

  struct stat st;
  if (::lstat(installDir.c_str(), &st) != 0 && errno != ENOENT) {
    return base::fail(base::Error::wrap("bestehenden Client prüfen", base::pathError("lstat", installDir, errno)));
  }
  // Without the exchange, a crash between its two renames leaves only the backup, which
  // the sweep and the next installation put back.
  auto old = base::swapWithBackup(installDir, staging.path(),
                                  {.wording = kClientSwap,
                                   .oldGoes = base::SwapOptions::OldGoes::toReplacementPath,
                                   .exchange = detail::exchangeFolders,
                                   .moveIn = detail::activationRename});
  if (!old) return old;
  staging.take();

  // The swap must be on disk before the old installation goes.
  if (auto err = base::syncPath(parent)) {
    return base::fail(
        base::Error::wrap("Client aktualisiert, Änderung konnte nicht dauerhaft gespeichert werden", err));
  }
  return old;
}

base::Error InstallClientWithExecutable(const base::Context& ctx, const fs::path& archive,
                                        const fs::path& installFolder, std::string_view version,
                                        std::string_view executable, const WarningFunc& warn, fs::path* oldInstallation,
                                        const KnownArchive& known) {
  // Cleaning first keeps a trailing "/" from making the folder its own parent; a link
  // at the folder itself is followed, so the old client is replaced where it lives and
  // the link still leads to it afterwards.
  auto resolved = ResolveInstallFolder(cleanSlashPath(installFolder.string()));
  if (!resolved) return resolved.error();
  const fs::path installDir = *resolved;
  if (auto err = base::makeFolders(installDir.parent_path())) {
    return base::Error::wrap("Installationsverzeichnis vorbereiten", err);
  }

  auto staging = BuildClientFromArchive(ctx, archive, installDir, version, executable, known);
  if (!staging) return staging.error();
  auto old = CommitClient(ctx, std::move(*staging), installDir);
  if (!old) return old.error();

  if (oldInstallation != nullptr) {
    *oldInstallation = *old;
    return {};
  }
  if (old->empty()) return {};
  // The new client is live: an old one that will not go is worth a word, not a failure.
  if (auto err = DiscardOldInstallation(*old); err && warn) warn(err);
  return {};
}

base::Error DiscardOldInstallation(const fs::path& old) {
  if (old.empty()) return {};
  if (auto err = discardTree(old, old.parent_path())) {
    return base::Error::wrap("Client aktualisiert, Backup konnte nicht entfernt werden", err);
  }
  return {};
}

}  // namespace update
