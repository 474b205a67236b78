#include "launcher/core/update_flow.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <utility>

#include "base/files.h"
#include "base/sizes.h"
#include "launcher/core/paths.h"
#include "process/launch.h"
#include "update/extra_files.h"
#include "update/file_index.h"
#include "update/install.h"
#include "update/partial_download.h"
#include "update/publication.h"
#include "update/source.h"
#include "update/version.h"

namespace launcher {

base::Result<update::Manifest> fetchReleaseManifest(const base::Context& ctx, update::HttpClient& http,
                                                    std::string_view url, const ReleaseTrust& trust,
                                                    std::chrono::milliseconds deadline) {
  auto [fetchCtx, cancelFetch] = base::withTimeout(ctx, deadline);
  update::ManifestBytesCheck checkSignature;
  std::string signedBytes;  // what the signature covers, for telling one manifest from another of the same time
  if (!trust.keys.empty()) {
    // Beside the address the manifest finally came from: a redirect names where the
    // release lives, and the publisher signs it there.
    checkSignature = [&](std::string_view bytes, const update::Url& from) {
      auto err = update::VerifyReleaseSignature(fetchCtx, http, from.text(), bytes, trust.keys);
      if (!err) signedBytes.assign(bytes);
      return err;
    };
  }
  auto manifest = update::FetchManifest(fetchCtx, http, url, checkSignature);
  cancelFetch();
  // Only a signed time means anything: unsigned, anyone could write any time.
  if (manifest && !trust.keys.empty() && !trust.publicationRecord.empty()) {
    if (auto err = update::acceptPublication(trust.publicationRecord, url, manifest->Published, signedBytes,
                                             std::time(nullptr))) {
      return base::fail(err);
    }
  }
  return manifest;
}

base::Error vetReleaseManifest(std::string_view url, const update::Manifest& manifest, bool lan) {
  if (!lan) return {};
  return update::ValidateSource(url, manifest);
}

base::Result<ClientDecision> decideClient(std::string_view published, std::string_view installed, bool canLaunch,
                                          bool lan) {
  auto newer = update::IsNewer(published, installed);
  if (!newer) return base::fail(newer.error());
  const bool differs = published != installed;
  // A LAN server decides the version outright, older ones included; on the
  // internet a differing installation that is not older is only offered.
  return ClientDecision{.Update = *newer || !canLaunch || (lan && differs),
                        .Switch = !*newer && canLaunch && differs && !lan};
}

base::Error repairRefusal(std::string_view installed, std::string_view published, const update::Artifact& artifact) {
  if (installed != published) {
    return base::Error(fmt::format(
        "Reparatur nicht möglich: Client {} wird nicht mehr angeboten (veröffentlicht ist {}). Aktualisieren Sie den "
        "Client stattdessen.",
        installed, published));
  }
  if (!artifact.Index) {
    return base::Error(fmt::format(
        "Reparatur nicht möglich: Für Client {} ist kein Dateiindex veröffentlicht, gegen den sich die installierten "
        "Dateien prüfen ließen.",
        installed));
  }
  return {};
}

base::Error recoverInstallFolder(const std::string& installDir) {
  auto resolved = update::ResolveInstallFolder(installDir);
  if (!resolved) return resolved.error();
  struct stat st {};
  if (::stat(resolved->parent_path().c_str(), &st) != 0) return {};  // nothing there, and nothing is created
  auto lock = update::LockInstallFolder(installDir);
  if (!lock) return {};
  return update::SweepInstallFolder(*lock);
}

base::Result<base::ScopedTempPath> fetchToTemporaryFile(const std::string& folder, std::string_view prefix,
                                                        std::string_view suffix, std::int64_t size,
                                                        std::string_view whenUncreatable, const ArchiveFetch& fetch) {
  auto file = base::createUniqueFile(folder, prefix, suffix, 0600);
  if (!file) return base::fail(base::Error::wrap(std::string(whenUncreatable), file.error()));
  base::ScopedTempPath guard{std::filesystem::path(file->path)};
  if (size > 0) {
    if (auto err = update::CheckFreeSpace(folder, static_cast<std::uint64_t>(size))) return base::fail(err);
  }
  if (auto err = fetch(file->fd.get(), file->path)) return base::fail(err);
  if (auto err = file->fd.close(file->path)) return base::fail(err);
  return guard;
}

DeltaJudgement judgeDelta(const base::Context& ctx, update::HttpClient& http, const update::Artifact& artifact,
                          const std::string& installDir) {
  if (!artifact.Index || !update::HasInstallation(installDir)) return {};
  auto recorded = update::ReadInstallationRecord(installDir);
  if (!recorded) return {};
  std::string unusable;
  auto index = update::FetchFileIndex(ctx, http, artifact, unusable);
  if (!index || !unusable.empty()) return {};
  DeltaJudgement judged{.index = std::make_shared<const update::FileIndex>(std::move(*index))};
  const update::DeltaSummary plan = update::PlanFromRecord(*recorded, *judged.index);
  if (!update::TooMuchChanged(plan)) judged.fetchBytes = plan.fetchBytes;
  return judged;
}

namespace {

// Brings the verified client archive onto disk through `fd` at `archivePath`,
// continuing as `resume` says: the file may hold the first bytes of an earlier run's
// interrupted download.
using ClientFetch = std::function<base::Error(int fd, const std::string& archivePath, update::Resume& resume)>;

// What the delta stage made of a release: the new client's finished staging folder,
// or the whole archive (from a server that answered a range with it), or neither.
struct DeltaOutcome {
  std::optional<base::ScopedTempPath> staging;
  std::optional<base::ScopedTempPath> archive;
  // The release's index, when the stage fetched and checked it before giving way.
  std::optional<update::FileIndex> index;
  // The stage asked for the index, whatever came of it.
  bool indexAsked = false;
  bool intact = false;  // the staging folder holds what is installed already
  update::DeltaSummary summary;
  // Why the whole archive comes, after a delta update was tried.
  std::optional<update::FallbackReason> fallback;
};

base::Result<DeltaOutcome> tryDelta(const base::Context& ctx, const ClientInstall& how, update::EventSink& events,
                                    const std::string& target, std::string_view version,
                                    const update::Artifact& artifact) {
  const auto wholeArchive = [&](update::Fallback why) {
    events({.kind = update::UpdateEventKind::wholeArchive, .fallback = {why, {}}});
    return DeltaOutcome{};
  };
  if (!artifact.Index) return wholeArchive(update::Fallback::noIndex);
  if (!update::HasInstallation(target)) return wholeArchive(update::Fallback::notInstalled);
  // Created before the first range is asked for: a server that answers with the whole
  // archive has its body written here rather than asked for again.
  auto file =
      base::createUniqueFile(parentDir(target), update::kClientArchivePrefix, update::kClientArchiveSuffix, 0600);
  if (!file) return base::fail(base::Error::wrap("temporäres Client-Archiv erstellen", file.error()));
  base::ScopedTempPath archive{std::filesystem::path(file->path)};
  const update::DeltaRequest request{.artifact = artifact,
                                     .index = how.index,
                                     .installDir = target,
                                     .version = std::string(version),
                                     .executable = artifact.Executable,
                                     .archiveFd = file->fd.get(),
                                     .archivePath = file->path,
                                     .events = how.events};
  // The plan: installed files reused into staging, the ranges left to fetch.
  auto plan = update::PlanDelta(ctx, *how.http, request);
  if (!plan) return base::fail(plan.error());
  // The fetch and the build, or the plan's fallback as it stands.
  auto built = update::BuildDelta(std::move(*plan));
  if (!built) return base::fail(built.error());
  DeltaOutcome outcome;
  outcome.index = std::move(built->index);
  outcome.indexAsked = true;
  if (built->staging) {
    outcome.staging.emplace(std::move(*built->staging));
    outcome.intact = built->installedIntact;
    outcome.summary = built->summary;
    return outcome;
  }
  if (built->archiveDownloaded) {
    if (auto err = file->fd.close(file->path)) return base::fail(err);
    outcome.archive.emplace(std::move(archive));
    outcome.fallback = update::FallbackReason{update::Fallback::noRanges, {}};
    return outcome;
  }
  outcome.fallback = built->fallback;
  events({.kind = update::UpdateEventKind::wholeArchive, .fallback = *built->fallback, .tried = true});
  return outcome;
}

// The whole archive into a temporary file of its own beside the install folder, gone
// again on every way out but success.
base::Result<base::ScopedTempPath> fetchWholeArchive(const std::string& folder, const update::Artifact& artifact,
                                                     const ClientFetch& fetch) {
  return fetchToTemporaryFile(folder, update::kClientArchivePrefix, update::kClientArchiveSuffix, artifact.Size,
                              "temporäres Client-Archiv erstellen", [&](int fd, const std::string& path) {
                                update::Resume fresh;
                                return fetch(fd, path, fresh);
                              });
}

// "1 von 3 Dateien fehlt", "2 von 3 Dateien fehlen", "1 von 1 Datei": the verb follows
// the count in front, the noun the total.
std::string ofFiles(std::size_t count, std::size_t total) {
  return fmt::format("{} von {} {}", count, total, total == 1 ? "Datei" : "Dateien");
}

std::string fetchedOf(const update::DeltaSummary& summary) {
  return fmt::format("{} statt {}", base::formatSize(summary.fetchBytes), base::formatSize(summary.archiveBytes));
}

}  // namespace

std::string deltaPlanText(const update::DeltaSummary& summary) {
  return fmt::format("Delta-Update: {} geändert, es werden {} geladen.", ofFiles(summary.changedFiles, summary.files),
                     fetchedOf(summary));
}

std::string deltaDoneText(const update::DeltaSummary& summary) {
  return fmt::format("Delta-Update: {} geändert, {} geladen.", ofFiles(summary.changedFiles, summary.files),
                     fetchedOf(summary));
}

std::string repairPlanText(const update::DeltaSummary& summary) {
  const bool one = summary.changedFiles == 1;
  return fmt::format("Reparatur: {} {} oder {} beschädigt, es werden {} geladen.",
                     ofFiles(summary.changedFiles, summary.files), one ? "fehlt" : "fehlen", one ? "ist" : "sind",
                     fetchedOf(summary));
}

std::string repairDoneText(const update::DeltaSummary& summary) {
  const bool one = summary.changedFiles == 1;
  return fmt::format("Reparatur: {} {} oder {} beschädigt, {} geladen.", ofFiles(summary.changedFiles, summary.files),
                     one ? "fehlte" : "fehlten", one ? "war" : "waren", fetchedOf(summary));
}

std::string intactText(const update::DeltaSummary& summary) {
  if (summary.files == 1) return "Die einzige Datei ist intakt, es wurde nichts geladen.";
  return fmt::format("Alle {} Dateien sind intakt, es wurde nichts geladen.", summary.files);
}

std::string outcomeText(const ClientOutcome& outcome) {
  if (outcome.kind == ClientOutcome::Kind::intact && outcome.delta) return intactText(*outcome.delta);
  if (outcome.delta) {
    return outcome.kind == ClientOutcome::Kind::repaired ? repairDoneText(*outcome.delta)
                                                        : deltaDoneText(*outcome.delta);
  }
  if (outcome.fallback) return wholeArchiveDoneText(update::fallbackText(*outcome.fallback));
  return {};
}

std::string wholeArchiveText(std::string_view reason) {
  return fmt::format("Ganzes Archiv wird geladen: {}.", reason);
}

std::string wholeArchiveDoneText(std::string_view reason) {
  return fmt::format("Ganzes Archiv geladen: {}.", reason);
}

namespace {

// The reserve stage: the install folder vetted and locked for the whole run (a second
// launcher is refused), what killed runs left swept, and the name of the archive's kept
// part, when the archive states what a part must match.
struct Reservation {
  update::InstallLock lock;
  std::string target;  // the install folder, its own link followed
  std::optional<std::filesystem::path> part;
};

base::Result<Reservation> reserveInstall(const std::string& installDir, const update::Artifact& artifact,
                                         ClientCleanup* later) {
  if (auto err = checkInstallTarget(installDir)) return base::fail(err);
  // An earlier update's leftovers go first; their lock would refuse this run.
  if (later != nullptr) later->run();
  // Held until the swap is done, or until `later` has cleaned up; the kernel lets go of
  // it should we be killed.
  auto lock = update::LockInstallFolder(installDir);
  if (!lock) return base::fail(lock.error());
  const bool resumable = artifact.Size > 0 && update::decodeDigest(artifact.SHA256).has_value();
  const std::string partName = resumable ? update::ClientPartName(artifact.SHA256) : std::string();
  if (auto err = update::SweepInstallFolder(*lock, partName)) return base::fail(err);
  Reservation r{.lock = std::move(*lock), .target = {}, .part = {}};
  r.target = r.lock.installDir().string();
  if (resumable) r.part = std::filesystem::path(parentDir(r.target)) / partName;
  return r;
}

// The plan for the whole archive: the kept part it continues, opened, or a temporary file
// of its own, refused here when what is still to fetch does not fit. Where the part's
// name is taken by something that cannot go, a temporary file it is, not kept.
struct ArchivePlan {
  std::optional<update::PartialDownload> part;
  std::int64_t kept = 0;  // bytes of the archive the part already holds
};

base::Result<ArchivePlan> planArchive(const Reservation& reserved, const update::Artifact& artifact) {
  ArchivePlan plan;
  if (reserved.part) {
    auto opened = update::PartialDownload::open(*reserved.part, artifact);
    if (!opened) return base::fail(opened.error());
    if (*opened) plan.part.emplace(std::move(**opened));
  }
  if (plan.part) {
    plan.kept = plan.part->kept();
    if (auto err = plan.part->checkSpace()) return base::fail(err);
  }
  return plan;
}

// The fetch stage for the whole archive, as planned, telling its progress as events. A
// failed download keeps what arrived in the part (see update::PartialDownload).
base::Result<base::ScopedTempPath> fetchArchive(const base::Context& ctx, const ClientInstall& how,
                                                update::EventSink& events, const Reservation& reserved,
                                                const update::Artifact& artifact, ArchivePlan& plan) {
  if (plan.kept > 0) events({.kind = update::UpdateEventKind::resumed, .done = plan.kept, .total = artifact.Size});
  const ClientFetch fetch = [&](int fd, const std::string& path, update::Resume& resume) {
    events({.kind = update::UpdateEventKind::fetchStarted, .total = artifact.Size});
    return update::DownloadTo(
        ctx, *how.http, fd, path, kClientDownloadLimit,
        [&](std::int64_t written, std::int64_t total) {
          events.progress(update::UpdateEventKind::fetching, written, total);
        },
        artifact, resume);
  };
  if (!plan.part) return fetchWholeArchive(parentDir(reserved.target), artifact, fetch);
  update::PartialDownload& part = *plan.part;
  if (auto err = fetch(part.fd(), part.path().string(), part.resume())) {
    part.keepAfter(err);
    return base::fail(err);
  }
  return part.finish();
}

// The build stage for the whole archive: the installation's record is the release's
// index where there is one, else what unpacking sees; a missing or unusable index only
// means the latter. An index the delta stage had and gave up on stays unused: its
// entries may be what failed. Commits before unpacking, so that `how.commit` sees
// everything fetched and checked.
base::Result<base::ScopedTempPath> buildFromArchive(const base::Context& ctx, const ClientInstall& how,
                                                    update::EventSink& events, const Reservation& reserved,
                                                    std::string_view version, const update::Artifact& artifact,
                                                    const base::ScopedTempPath& archive, DeltaOutcome& delta) {
  std::optional<update::FileIndex> index = std::move(delta.index);
  if (!delta.indexAsked && how.index) index = *how.index;
  if (!index && !delta.indexAsked && artifact.Index) {
    std::string unusable;
    auto fetched = update::FetchFileIndex(ctx, *how.http, artifact, unusable);
    if (!fetched) return base::fail(fetched.error());
    if (unusable.empty()) index = std::move(*fetched);
  }
  // The download checked the archive against this digest.
  const update::KnownArchive known{.sha256 = update::decodeDigest(artifact.SHA256), .index = index ? &*index : nullptr};
  if (auto err = how.commit()) return base::fail(err);
  events({.kind = update::UpdateEventKind::installing, .fromDelta = false});
  // Unpacked, checked and flushed beside the install folder.
  return update::BuildClientFromArchive(ctx, archive.path(), reserved.target, version, artifact.Executable, known);
}

// The commit stage: the player's own files carried along for a repair, and the new tree
// swapped in with a backup. Returns where the old installation went.
base::Result<std::filesystem::path> commitClient(const base::Context& ctx, const ClientInstall& how,
                                                 const Reservation& reserved, base::ScopedTempPath staged) {
  if (how.repair) {
    if (auto err = update::CarryExtraFiles(ctx, reserved.target, staged.path())) return base::fail(err);
  }
  return update::CommitClient(ctx, std::move(staged), reserved.target);
}

}  // namespace

base::Result<ClientOutcome> installClientRelease(const base::Context& ctx, const std::string& installDir,
                                                 std::string_view version, const update::Artifact& artifact,
                                                 const ClientInstall& how, ClientCleanup* later) {
  auto reserved = reserveInstall(installDir, artifact, later);
  if (!reserved) return base::fail(reserved.error());
  update::EventSink events(how.events);
  ClientOutcome outcome{.kind = how.repair ? ClientOutcome::Kind::repaired : ClientOutcome::Kind::installed};
  // The commit and the clean-up: the old installation and the archive go now, or with
  // `later`, which then holds the install lock until they are gone.
  const auto finish = [&](base::ScopedTempPath staged,
                          std::optional<base::ScopedTempPath> archive) -> base::Result<ClientOutcome> {
    auto old = commitClient(ctx, how, *reserved, std::move(staged));
    if (!old) return base::fail(old.error());
    if (later == nullptr) {
      // The new client is live: an old one that will not go is worth a word, not a failure.
      if (auto err = update::DiscardOldInstallation(*old); err && how.warn) how.warn(err);
      return outcome;
    }
    if (archive) later->archive_ = archive->take().string();
    later->old_ = std::move(*old);
    later->warn_ = how.warn;
    later->lock_ = std::move(reserved->lock);
    return outcome;
  };

  // Plan, fetch and build from the installed files and ranges, where the release allows.
  auto delta = tryDelta(ctx, how, events, reserved->target, version, artifact);
  if (!delta) return base::fail(delta.error());
  outcome.fallback = delta->fallback;
  if (delta->staging) {
    // The archive is not needed after all: what an earlier run kept of it goes.
    if (reserved->part) update::PartialDownload::discard(*reserved->part);
    outcome.delta = delta->summary;
    if (delta->intact && how.repair) {
      // Swapping in an identical copy would only churn the backup. Its record comes
      // along all the same (an older launcher left none); the files stand without it.
      if (auto err = update::AdoptRecord(delta->staging->path(), reserved->target); err && how.warn) how.warn(err);
      events({.kind = update::UpdateEventKind::intact, .summary = delta->summary});
      outcome.kind = ClientOutcome::Kind::intact;
      return outcome;
    }
    if (auto err = how.commit()) return base::fail(err);
    events({.kind = update::UpdateEventKind::installing, .fromDelta = true});
    return finish(std::move(*delta->staging), std::nullopt);
  }

  // Otherwise the whole archive, unless the server already sent it in answer to a range.
  std::optional<base::ScopedTempPath> archive = std::move(delta->archive);
  if (!archive) {
    auto plan = planArchive(*reserved, artifact);
    if (!plan) return base::fail(plan.error());
    auto fetched = fetchArchive(ctx, how, events, *reserved, artifact, *plan);
    if (!fetched) return base::fail(fetched.error());
    archive.emplace(std::move(*fetched));
  }
  auto staged = buildFromArchive(ctx, how, events, *reserved, version, artifact, *archive, *delta);
  if (!staged) return base::fail(staged.error());
  return finish(std::move(*staged), std::move(archive));
}

void ClientCleanup::run() {
  if (!lock_) return;
  if (!archive_.empty()) ::unlink(archive_.c_str());
  // The new client is live: an old one that will not go is worth a word, not a failure.
  if (auto err = update::DiscardOldInstallation(old_); err && warn_) warn_(err);
  lock_.reset();
}

std::vector<std::string> gameArguments(const std::vector<std::string>& rest, bool lan) {
  std::vector<std::string> args = rest;
  if (lan) args.insert(args.end(), {"--server-list-url", "off"});
  return args;
}

base::Result<pid_t> startGame(const GameStart& start) {
  std::vector<std::string> argv;
  argv.reserve(start.args.size() + 1);
  argv.push_back(start.program);
  argv.insert(argv.end(), start.args.begin(), start.args.end());
  const auto own = [](int fd) { return fd >= 0 ? process::Stream::to(fd) : process::Stream::inherit(); };
  return process::launch(
      argv,
      {.workDir = start.workDir, .input = own(start.input), .output = own(start.output), .error = own(start.output)});
}

}  // namespace launcher
