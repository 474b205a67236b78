// The operation protocol that long actions follow, and the client installation.
#include "build_config.h"
#include "launcher/core/app.h"
#include "launcher/core/paths.h"
#include "update/download.h"

namespace launcher {

void App::recoverInstallation() {
  std::string folder;
  {
    std::lock_guard lock(mu);
    folder = state.InstallDir;
  }
  auto err = recoverInstallFolder(folder);
  std::lock_guard lock(mu);
  refreshLocalLocked();
  if (err) state.Error = err.text();
}

base::Result<base::Context> App::beginLocked(const std::string& kind) {
  if (!state.Busy.empty() || state.GameRunning) return base::fail(base::Error(kFinishFirst));
  state.Busy = kind;
  state.Phase = kPhasePreparing;
  state.Written = 0;
  state.Total = 0;
  state.Message.clear();
  state.Error.clear();
  auto [opCtx, stop] = base::withCancel(ctx);
  cancel = stop;
  return opCtx;
}

base::Error App::downloadArtifact(const base::Context& opCtx, int fd, const std::string& target, std::int64_t limit,
                                  const update::Artifact& artifact) {
  std::shared_ptr<update::HttpClient> client;
  {
    std::lock_guard lock(mu);
    state.Phase = kPhaseDownloading;
    state.CanCancel = true;
    client = http;
  }
  return update::DownloadTo(
      opCtx, *client, fd, target, limit,
      [this](std::int64_t written, std::int64_t total) {
        std::lock_guard lock(mu);
        state.Written = written;
        state.Total = total;
      },
      artifact);
}

base::Error App::commitPhase(const base::Context& opCtx) {
  std::lock_guard lock(mu);
  // Decided under the same lock as Cancel: a cancellation either lands before
  // this point and nothing is installed, or after it and has no effect.
  if (auto err = opCtx.err()) return err;
  state.CanCancel = false;
  state.Phase = kPhaseInstalling;
  return {};
}

void App::finish(const base::Error& err, const std::string& successMessage) {
  std::lock_guard lock(mu);
  if (cancel) {
    cancel();
    cancel = {};
  }
  state.Busy.clear();
  state.Phase.clear();
  state.CanCancel = false;
  refreshLocalLocked();
  evaluateReleasesLocked();
  if (base::isCancelled(err)) {
    state.Message = kCancelledMessage;
  } else if (err) {
    state.Error = err.text();
  } else {
    state.Message = successMessage;
  }
}

void App::Cancel() {
  std::lock_guard lock(mu);
  if (state.CanCancel && cancel) cancel();
}

base::Error App::InstallClient() {
  std::unique_lock lock(mu);
  if (state.Checking || (!state.ClientUpdate && !state.ClientSwitch)) return base::Error(kCheckFirst);
  auto artifact = manifest.Client.ArtifactFor(build::kPlatformKey);
  if (!artifact) return artifact.error();
  const std::string folder = state.InstallDir;
  const std::string version = manifest.Client.Version;
  auto opCtx = beginLocked(kKindClient);
  lock.unlock();
  if (!opCtx) return opCtx.error();

  tasks.go([this, opCtx = *opCtx, folder, version, artifact = *artifact] {
    // The previous installation's clean-up holds the install lock until it is done.
    std::lock_guard cleaning(cleanupMu);
    std::string warning;
    auto noteWarning = [&](const base::Error& w) { warning = w.text(); };
    ClientCleanup later;
    auto err = installClient(opCtx, folder, version, artifact, noteWarning, &later);
    finish(err, kClientReady);
    // The player may start the new client while the old one and the archive are
    // removed; a crash in between leaves them to the next sweep.
    later.run();
    if (!err && !warning.empty()) {
      // What is left of the old client is worth knowing, not a failure; unless the
      // player has begun something else, whose outcome it must not cover.
      std::lock_guard lock(mu);
      if (state.Busy.empty()) state.Error = warning;
    }
  });
  return {};
}

base::Error App::installClient(const base::Context& opCtx, const std::string& folder, const std::string& version,
                               const update::Artifact& artifact, const update::WarningFunc& warn,
                               ClientCleanup* later) {
  if (artifact.Executable.empty()) return base::Error(kNoExecutablePath);
  auto err = installClientRelease(
      opCtx, folder, version, artifact,
      [&](int fd, const std::string& archive) {
        return downloadArtifact(opCtx, fd, archive, kClientDownloadLimit, artifact);
      },
      [&] { return commitPhase(opCtx); }, warn, later);
  if (err) return err;
  return persistDirectory(folder);
}

base::Error App::persistDirectory(const std::string& folder) {
  if (!opts.installDir.empty()) return {};
  if (auto err = makeConfigDir()) return err;
  std::lock_guard lock(mu);
  launcherConfig next = config;
  next.InstallDir = folder;
  if (auto err = saveConfig(configPath, next)) return err;
  config = next;
  return {};
}

}  // namespace launcher
