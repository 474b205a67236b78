/*
 * Checks an installed client against its recorded file list. It first requires an installation and
 * its index marker, reads the record, and opens the folder once so that every file is opened below
 * that descriptor. The recorded regular files are hashed in parallel, and each worker writes its
 * outcome into its own slot. The outcomes are then sorted into intact, missing and changed, and
 * files found on disk but absent from the record are counted as extra. Progress is reported in
 * bytes under one mutex, and cancellation through ctx discards the whole result.
 */
#include "update/verify.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>

#include "base/mutex.h"
#include "base/quote.h"
#include "update/file_index.h"
#include "update/hashing.h"
#include "update/install.h"

namespace update {

namespace fs = std::filesystem;

namespace {

enum class Outcome : char { intact, missing, changed };

// Errors other than ENOENT and ENOTDIR count as changed. The size is compared before hashing, so a
// file of the wrong length is never read. O_NONBLOCK keeps open() from waiting on a FIFO, which
// S_ISREG then rejects.
Outcome checkFile(int folderFd, const IndexEntry& e) {
  // A link in the file's place, or in place of a folder on its way, is not what was
  // installed, whatever it points to.
  base::UniqueFd fd = base::openBelow(folderFd, e.path, O_RDONLY | O_NONBLOCK);
  if (!fd) return errno == ENOENT || errno == ENOTDIR ? Outcome::missing : Outcome::changed;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != e.size) {
    return Outcome::changed;
  }
  auto digest = hashFile(fd.get(), e.size);
  // A failed hash counts as changed, not as missing.
  return digest && *digest == e.sha256 ? Outcome::intact : Outcome::changed;
}

}  // namespace

base::Result<VerifyReport> VerifyInstallation(const base::Context& ctx, const fs::path& folder,
                                              const VerifyProgress& progress) {
  if (!HasInstallation(folder)) {
    return base::fail(base::Error(fmt::format("kein installierter Client in {}", base::quote(folder.string()))));
  }
  std::error_code ec;
  // symlink_status does not follow a link at the marker. On error `ec` is set and the status reads
  // as not found.
  if (!fs::exists(fs::symlink_status(folder / kIndexMarker, ec))) {
    return base::fail(
        base::Error(fmt::format("keine Dateiliste der Installation in {}", base::quote(folder.string()))));
  }
  auto index = ReadInstallationRecord(folder);
  if (!index) return base::fail(base::Error::wrap("Dateiliste der Installation lesen", index.error()));

  base::UniqueFd folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folderFd) return base::fail(base::pathError("open", folder, errno));

  // These point into index->entries, which stays unchanged while they are used.
  std::vector<const IndexEntry*> files;
  std::uint64_t total = 0;
  for (const IndexEntry& e : index->entries) {
    if (e.kind != IndexEntryKind::file) continue;
    files.push_back(&e);
    total += e.size;
  }
  // Slots skipped after cancellation keep `changed`, but ctx.err() returns before any of them is
  // read.
  std::vector<Outcome> outcomes(files.size(), Outcome::changed);
  // Only serialises the reports, the one lock held while `progress` runs.
  base::Mutex mu;
  std::uint64_t done = 0;  // under mu
  if (progress) progress(0, total);
  parallelFor(files.size(), hashWorkers(), [&](std::size_t k) {
    if (ctx.done()) return;
    // Each k is its own slot, so writing outcomes needs no lock.
    outcomes[k] = checkFile(folderFd.get(), *files[k]);
    if (progress) {
      base::MutexLock lock(mu);
      // A file's size is added whatever its outcome. With files of 10 and 30 bytes, the reports
      // are (0,40), then (10,40) or (30,40), and last (40,40).
      done += files[k]->size;
      progress(done, total);
    }
  });
  if (auto err = ctx.err()) return base::fail(err);

  VerifyReport report;
  for (std::size_t k = 0; k < files.size(); ++k) {
    switch (outcomes[k]) {
      case Outcome::intact:
        ++report.intact;
        break;
      case Outcome::missing:
        report.missing.push_back(files[k]->path);
        break;
      case Outcome::changed:
        report.changed.push_back(files[k]->path);
        break;
    }
  }
  // The views point into the index's strings, which outlive the set. Paths found by scanInstalled
  // that are not among them are counted as extra.
  std::unordered_set<std::string_view> recorded;
  for (const IndexEntry* e : files) recorded.insert(e->path);
  for (const InstalledFile& f : scanInstalled(folder)) {
    if (!recorded.contains(f.path)) ++report.extra;
  }
  return report;
}

}  // namespace update
