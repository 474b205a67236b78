#include "update/install.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/files.h"
#include "base/quote.h"
#include "update/archive.h"

namespace update {

namespace {

constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

std::string_view trimSpace(std::string_view s) {
  auto first = s.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(kWhiteSpace);
  return s.substr(first, last - first + 1);
}

// Removes the staging folder on every way out, unless it has become the installation.
class StagingGuard {
 public:
  explicit StagingGuard(fs::path path) : path_(std::move(path)) {}
  ~StagingGuard() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  StagingGuard(const StagingGuard&) = delete;
  StagingGuard& operator=(const StagingGuard&) = delete;
  void release() { path_.clear(); }

 private:
  fs::path path_;
};

base::Error removeTree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return base::pathError("remove", path, ec);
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
  if (::chmod(program->c_str(), (st.st_mode & 07777) | 0111) != 0) return base::pathError("chmod", *program, errno);
  return base::writeFile(staging / kExecutableMarker, executable, 0644);
}

}  // namespace

namespace detail {
RenameFunc activationRename = &::rename;
}  // namespace detail

bool HasInstallation(const fs::path& folder) {
  struct stat st;
  return ::stat((folder / kVersionMarker).c_str(), &st) == 0;
}

std::string InstalledVersion(const fs::path& folder) {
  auto content = base::readFile(folder / kVersionMarker);
  if (!content) return std::string(kNoVersion);
  return std::string(trimSpace(*content));
}

base::Result<fs::path> ExecutablePath(const fs::path& folder, std::string_view relative) {
  if (relative.empty()) return base::fail(base::Error("Client-Artefakt enthält keinen ausführbaren Pfad"));
  std::error_code ec;
  fs::path absolute = fs::absolute(folder, ec);
  if (ec) return base::fail(base::Error::fromCode(ec, "abs " + folder.string()));
  std::string root = cleanSlashPath(absolute.string());
  // Joined as text so that a leading "/" in `relative` cannot replace the folder.
  std::string joined = cleanSlashPath(root + "/" + cleanSlashPath(relative));
  bool inside = joined == root || (root == "/" ? joined.starts_with('/') : joined.starts_with(root + "/"));
  if (!inside) return base::fail(base::Error(fmt::format("unsicherer Client-Pfad {}", base::quoteShort(relative))));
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

base::Error InstallClientWithExecutable(const fs::path& archive, const fs::path& installFolder,
                                        std::string_view version, std::string_view executable) {
  // Callers pass a clean, absolute path; cleaning again keeps a trailing "/" from making
  // the folder its own parent.
  const fs::path installDir = cleanSlashPath(installFolder.string());
  const fs::path parent = installDir.parent_path();
  const fs::path backup = installDir.string() + std::string(kBackupSuffix);

  if (auto err = makeFolders(parent)) return base::Error::wrap("Installationsverzeichnis vorbereiten", err);

  std::string pattern = (parent / (std::string(kStagingPrefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return base::Error::wrap("Staging-Verzeichnis erstellen", base::pathError("mkdtemp", pattern, errno));
  }
  const fs::path staging = pattern;
  StagingGuard guard(staging);

  if (auto err = ExtractZIP(archive, staging)) return err;
  if (!executable.empty()) {
    if (auto err = markExecutable(staging, executable)) return err;
  }
  if (auto err = base::writeFile(staging / kVersionMarker, std::string(version) + "\n", 0644)) {
    return base::Error::wrap("Versionsdatei schreiben", err);
  }
  // The old installation is deleted right after the swap; the new files must be on disk
  // before that, or a power cut could leave torn files and no backup.
  if (auto err = syncTree(staging)) return base::Error::wrap("neuen Client auf den Datenträger schreiben", err);

  if (auto err = removeTree(backup)) return base::Error::wrap("altes Backup entfernen", err);

  bool movedAside = false;
  struct stat st;
  if (::lstat(installDir.c_str(), &st) == 0) {
    if (::rename(installDir.c_str(), backup.c_str()) != 0) {
      return base::Error::wrap("bestehenden Client sichern", base::pathError("rename", installDir, errno));
    }
    movedAside = true;
  } else if (errno != ENOENT) {
    return base::Error::wrap("bestehenden Client prüfen", base::pathError("lstat", installDir, errno));
  }

  if (detail::activationRename(staging.c_str(), installDir.c_str()) != 0) {
    auto cause = base::pathError("rename", staging, errno);
    if (movedAside) (void)::rename(backup.c_str(), installDir.c_str());
    return base::Error::wrap("neuen Client aktivieren", cause);
  }
  guard.release();

  // Both renames must be on disk before the backup goes.
  if (auto err = base::syncPath(parent)) {
    return base::Error::wrap("Client aktualisiert, Änderung konnte nicht dauerhaft gespeichert werden", err);
  }
  if (auto err = removeTree(backup)) {
    return base::Error::wrap("Client aktualisiert, Backup konnte nicht entfernt werden", err);
  }
  return {};
}

}  // namespace update
