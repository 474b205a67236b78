// The operation protocol that long actions follow, and the client installation.
#include <utility>

#include "build_config.h"
#include "launcher/core/app.h"
#include "launcher/core/paths.h"
#include "update/download.h"

namespace launcher {

void App::recoverInstallation() {
  const std::string folder = currentInstallDir();
  auto err = recoverInstallFolder(folder);
  const LocalClient local = scanLocal(folder);
  base::MutexLock lock(mu_);
  applyLocalLocked(local);
  if (err) state_.Error = err.text();
}

base::Result<base::Context> App::beginLocked(OperationKind kind) {
  if (actionOrGameLocked()) return base::fail(base::Error(kFinishFirst));
  state_.Busy = kind;
  state_.Phase = OperationPhase::Preparing;
  state_.Written = 0;
  state_.Total = 0;
  state_.Message.clear();
  state_.Error.clear();
  auto [opCtx, stop] = base::withCancel(ctx_);
  cancel_ = stop;
  return opCtx;
}

base::Error App::downloadArtifact(const base::Context& opCtx, int fd, const std::string& target, std::int64_t limit,
                                  const update::Artifact& artifact, update::Resume* resume) {
  std::shared_ptr<update::HttpClient> client;
  {
    base::MutexLock lock(mu_);
    state_.Phase = OperationPhase::Downloading;
    state_.CanCancel = true;
    if (resume != nullptr && resume->kept > 0) {
      // What an earlier run kept counts as already there from the start.
      state_.Written = resume->kept;
      state_.Total = artifact.Size;
    }
    client = http_;
  }
  const update::ProgressFunc progress = [this](std::int64_t written, std::int64_t total) {
    base::MutexLock lock(mu_);
    state_.Written = written;
    state_.Total = total;
  };
  if (resume != nullptr) return update::DownloadTo(opCtx, *client, fd, target, limit, progress, artifact, *resume);
  return update::DownloadTo(opCtx, *client, fd, target, limit, progress, artifact);
}

base::Error App::commitPhase(const base::Context& opCtx) {
  base::MutexLock lock(mu_);
  // Decided under the same lock as Cancel: a cancellation either lands before
  // this point and nothing is installed, or after it and has no effect.
  if (auto err = opCtx.err()) return err;
  state_.CanCancel = false;
  state_.Phase = OperationPhase::Installing;
  return {};
}

void App::finish(const base::Error& err, const std::string& successMessage) {
  // Until the operation has ended here, nothing else can change the install folder.
  const LocalClient local = scanLocal(currentInstallDir());
  base::MutexLock lock(mu_);
  if (cancel_) {
    cancel_();
    cancel_ = {};
  }
  const OperationKind kind = state_.Busy;
  state_.Busy = OperationKind::None;
  state_.Phase = OperationPhase::None;
  state_.CanCancel = false;
  const bool repaired = std::exchange(repairing_, false);
  applyLocalLocked(local);
  evaluateReleasesLocked();
  if (base::isCancelled(err)) {
    state_.Message = repaired ? kRepairCancelled : kCancelledMessage;
  } else if (err) {
    state_.Error = err.text();
  } else {
    state_.Message = successMessage;
  }
  if (!operationEnded_) return;
  // Heard outside the lock: the window may ask for the state again in return.
  const OperationEnded ended = operationEnded_;
  const State after = state_;
  lock.unlock();
  ended(kind, after);
}

void App::Cancel() {
  base::MutexLock lock(mu_);
  if (state_.CanCancel && cancel_) cancel_();
}

base::Error App::InstallClient() {
  base::MutexLock lock(mu_);
  if (state_.Checking || (!state_.ClientUpdate && !state_.ClientSwitch)) return base::Error(kCheckFirst);
  auto artifact = manifest_.Client.ArtifactFor(build::kPlatformKey);
  if (!artifact) return artifact.error();
  ClientJob job{.folder = state_.InstallDir, .version = manifest_.Client.Version, .artifact = *artifact};
  // The check judged the update with this index, for this folder and installed version.
  if (offer_.folder == job.folder && offer_.installedVersion == state_.ClientVersion) job.index = offer_.index;
  auto opCtx = beginLocked(OperationKind::Client);
  lock.unlock();
  if (!opCtx) return opCtx.error();
  startClientTask(*opCtx, std::move(job));
  return {};
}

void App::startClientTask(const base::Context& opCtx, ClientJob job) {
  tasks_.go([this, opCtx, job = std::move(job)] {
    // The previous installation's clean-up holds the install lock until it is done.
    base::MutexLock cleaning(cleanupMu_);
    std::string warning;
    auto noteWarning = [&](const base::Error& w) { warning = w.text(); };
    ClientCleanup later;
    std::string ready;
    auto err = installClient(opCtx, job, noteWarning, &later, &ready);
    finish(err, ready);
    // The player may start the new client while the old one and the archive are
    // removed; a crash in between leaves them to the next sweep.
    later.run();
    if (!err && !warning.empty()) {
      // What is left of the old client is worth knowing, not a failure; unless the
      // player has begun something else, whose outcome it must not cover.
      base::MutexLock lock(mu_);
      if (state_.Busy == OperationKind::None) state_.Error = warning;
    }
  });
}

base::Error App::installClient(const base::Context& opCtx, const ClientJob& job, const update::WarningFunc& warn,
                               ClientCleanup* later, std::string* ready) {
  const std::string& folder = job.folder;
  const update::Artifact& artifact = job.artifact;
  const bool repair = job.repair;
  if (artifact.Executable.empty()) return base::Error(kNoExecutablePath);
  std::shared_ptr<update::HttpClient> client;
  {
    base::MutexLock lock(mu_);
    client = http_;
  }
  const auto render = [&](const update::UpdateEvent& e) {
    using Kind = update::UpdateEventKind;
    base::MutexLock lock(mu_);
    switch (e.kind) {
      case Kind::checking:
        // Hashing what is installed takes seconds for a large client: it shows, and may
        // be cancelled like the download after it.
        state_.CanCancel = true;
        state_.Written = e.done;
        state_.Total = e.total;
        return;
      case Kind::planned:
        // Nothing to fetch for a repair: its verdict follows at once.
        if (repair && e.summary.changedFiles == 0) return;
        state_.Phase = OperationPhase::Downloading;
        state_.CanCancel = true;
        state_.Written = 0;
        state_.Total = static_cast<std::int64_t>(e.summary.fetchBytes);
        state_.Message = repair ? repairPlanText(e.summary) : deltaPlanText(e.summary);
        return;
      case Kind::wholeArchive:
        state_.Message = wholeArchiveText(update::fallbackText(e.fallback));
        return;
      case Kind::resumed:
        // What an earlier run kept counts as already there from the start.
        state_.Written = e.done;
        state_.Total = e.total;
        return;
      case Kind::fetchStarted:
        state_.Phase = OperationPhase::Downloading;
        state_.CanCancel = true;
        return;
      case Kind::fetching:
        state_.Written = e.done;
        state_.Total = e.total;
        return;
      case Kind::installing:
      case Kind::intact:
        return;  // the commit step and the ready message say it
    }
  };
  auto outcome = installClientRelease(opCtx, folder, job.version, artifact,
                                      {.http = client.get(),
                                       .index = job.index,
                                       .repair = repair,
                                       .events = render,
                                       .commit = [&] { return commitPhase(opCtx); },
                                       .warn = warn},
                                      later);
  if (!outcome) return outcome.error();
  if (ready != nullptr) {
    // After the ready message, what a delta update or repair fetched or why the whole
    // archive came; alone where there was nothing to build a delta from.
    const std::string headline = outcome->kind == ClientOutcome::Kind::intact     ? ""
                                 : outcome->kind == ClientOutcome::Kind::repaired ? kClientRepaired
                                                                                   : kClientReady;
    const std::string more = outcomeText(*outcome);
    *ready = more.empty() ? headline : headline.empty() ? more : headline + " " + more;
  }
  return persistDirectory(folder);
}

base::Error App::persistDirectory(const std::string& folder) {
  if (!opts_.installDir.empty()) return {};
  base::MutexLock settings(settingsMu_);
  launcherConfig next;
  {
    base::MutexLock lock(mu_);
    next = config_;
  }
  next.InstallDir = folder;
  if (auto err = writeSettings(next)) return err;
  base::MutexLock lock(mu_);
  config_ = next;
  return {};
}

base::Error App::RepairClient() {
  base::MutexLock lock(mu_);
  if (state_.Busy != OperationKind::None || state_.GameRunning) return base::Error(kFinishFirst);
  if (state_.Checking) return base::Error(kCheckFirst);
  if (state_.ClientVersion.empty()) return base::Error(kNothingToRepair);
  // The index to check against comes with the release: without a check's word there is
  // nothing to compare with.
  if (!state_.Online || manifest_.SchemaVersion == 0) return base::Error(kCheckFirst);
  auto artifact = manifest_.Client.ArtifactFor(build::kPlatformKey);
  if (!artifact) return artifact.error();
  if (auto err = repairRefusal(state_.ClientVersion, manifest_.Client.Version, *artifact)) return err;
  auto opCtx = beginLocked(OperationKind::Client);
  if (!opCtx) return opCtx.error();
  repairing_ = true;
  // Nothing changes before the swap, so all of it up to there may be cancelled.
  state_.CanCancel = true;
  state_.Message = kRepairChecking;
  ClientJob job{.folder = state_.InstallDir, .version = manifest_.Client.Version, .artifact = *artifact, .repair = true};
  lock.unlock();
  startClientTask(*opCtx, std::move(job));
  return {};
}

bool App::repairAvailableLocked() const {
  if (state_.ClientVersion.empty() || !state_.Online || manifest_.SchemaVersion == 0 ||
      state_.Busy != OperationKind::None || state_.Checking || state_.GameRunning) {
    return false;
  }
  auto artifact = manifest_.Client.ArtifactFor(build::kPlatformKey);
  return artifact && !repairRefusal(state_.ClientVersion, manifest_.Client.Version, *artifact);
}

}  // namespace launcher
