#include "launcher/core/update_run.h"

#include <filesystem>

#include "build_config.h"
#include "launcher/core/app.h"
#include "launcher/core/update_flow.h"
#include "update/download.h"
#include "update/install.h"
#include "update/source.h"
#include "update/version.h"

namespace launcher {
namespace {

// Starts the game in `installDir` with the launcher's console and environment and
// returns at once. The game runs on after the launcher has ended; nothing waits for
// it, and once the launcher exits it is no one's child to reap.
base::Error startGameIn(const std::string& installDir, std::string_view executable,
                        const std::vector<std::string>& gameArgs) {
  auto program = update::ExecutablePath(installDir, executable);
  if (!program) return program.error();
  auto pid = startGame({.program = program->string(), .args = gameArgs, .workDir = installDir});
  if (!pid) return base::Error::wrap("Client starten", pid.error());
  return {};
}

// Without a manifest, an installed game still starts, unless the run was not to start one.
base::Error startInstalledGame(const UpdateRun& run, const base::Error& fetchErr, UpdateRunView& view) {
  if (!run.launch || run.checkOnly) return fetchErr;
  auto found = findGameExecutable(run.installDir, run.clientExecutable);
  if (!found) return fetchErr;
  view.sourceUnreachable(fetchErr);
  return startGameIn(run.installDir, std::filesystem::path(*found).lexically_relative(run.installDir).string(),
                     run.gameArgs);
}

// With `run.repair`, the installed `version` is repaired (see UpdateRun::repair).
base::Error updateClient(const base::Context& ctx, update::HttpClient& http, const UpdateRun& run,
                         const std::string& version, const update::Artifact& artifact, ClientCleanup& later,
                         UpdateRunView& view) {
  view.clientStarted(version, run.repair);
  auto outcome = installClientRelease(ctx, run.installDir, version, artifact,
                                      {.http = &http,
                                       .repair = run.repair,
                                       .events = [&view](const update::UpdateEvent& e) { view.clientEvent(e); },
                                       .commit = [] { return base::Error(); },
                                       .warn = [&view](const base::Error& warning) { view.warning(warning); }},
                                      &later);
  view.clientEnded();
  if (!outcome && base::isCancelled(outcome.error())) {
    return base::Error::withCause(run.repair ? kRepairCancelled : kCancelledMessage, outcome.error());
  }
  if (!outcome) return outcome.error();
  view.clientDone(*outcome);
  return {};
}

}  // namespace

base::Error runUpdate(const base::Context& ctx, const UpdateRun& run, UpdateRunView& view) {
  if (!run.checkOnly) {
    if (auto err = recoverInstallFolder(run.installDir)) return err;
  }
  if (run.repair && !update::HasInstallation(run.installDir)) return base::Error(kNothingToRepair);

  update::SourceOptions sourceOptions;
  if (run.maxRate > 0) sourceOptions.limiter = std::make_shared<update::RateLimiter>(run.maxRate);
  auto http = update::SourceClient(run.manifestURL, run.lan, sourceOptions);
  if (!http) return http.error();
  auto fetched = fetchReleaseManifest(ctx, **http, run.manifestURL, run.trust);
  if (auto err = ctx.err()) return err;
  if (!fetched) return run.repair ? fetched.error() : startInstalledGame(run, fetched.error(), view);
  const update::Manifest manifest = std::move(*fetched);
  if (auto err = vetReleaseManifest(run.manifestURL, manifest, run.lan)) return err;

  if (!manifest.Launcher.Artifacts.empty()) {
    auto launcherArtifact = manifest.Launcher.ArtifactFor(build::kPlatformKey);
    if (!launcherArtifact) return launcherArtifact.error();
    auto newer = update::IsNewer(manifest.Launcher.Version, build::kLauncherVersion);
    if (!newer) return newer.error();
    if (*newer) view.launcherUpdate(manifest.Launcher.Version, run.checkOnly);
    if (*newer && run.checkOnly) return {};
  }

  auto client = manifest.Client.ArtifactFor(build::kPlatformKey);
  if (!client) return client.error();
  const std::string installed = update::InstalledVersion(run.installDir);
  if (run.repair) {
    if (auto err = repairRefusal(installed, manifest.Client.Version, *client)) return err;
    // Still under the install lock until the old client is gone, as after an update.
    ClientCleanup cleanup;
    return updateClient(ctx, **http, run, installed, *client, cleanup, view);
  }
  auto decision = decideClient(manifest.Client.Version, installed, /*canLaunch=*/true, run.lan);
  // Declared before the game starts, so the old client is removed once it runs.
  ClientCleanup cleanup;
  if (!decision) return decision.error();
  if (decision->Update) {
    view.clientUpdate(installed, manifest.Client.Version);
    if (run.checkOnly) return {};
    if (auto err = updateClient(ctx, **http, run, manifest.Client.Version, *client, cleanup, view)) return err;
  } else {
    view.clientCurrent(installed);
  }

  if (!run.launch || run.checkOnly) return {};
  // A cancellation that came too late to stop the update still keeps the game from starting.
  if (auto err = ctx.err()) return err;
  view.starting();
  return startGameIn(run.installDir, run.clientExecutable.empty() ? client->Executable : run.clientExecutable,
                     run.gameArgs);
}

}  // namespace launcher
