// Update checks on a background task, and what the accepted manifest offers.
#include <ctime>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "build_config.h"
#include "launcher/core/app.h"
#include "update/install.h"
#include "update/publication.h"
#include "update/version.h"

namespace launcher {
namespace {

// "HH:MM" of the local clock.
std::string localClockText() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  return fmt::format("{:02d}:{:02d}", local.tm_hour, local.tm_min);
}

}  // namespace

base::Error App::CheckUpdates() {
  std::shared_ptr<update::HttpClient> retired;
  base::MutexLock lock(mu_);
  // Network settings being saved start a check of their own.
  if (state_.Checking || state_.Busy != OperationKind::None || savingNetwork_) return base::Error(kActionRunning);
  auto err = checkUpdatesLocked(retired);
  lock.unlock();
  if (retired) retired->closeIdleConnections();
  return err;
}

base::Error App::checkUpdatesLocked(std::shared_ptr<update::HttpClient>& retired) {
  const bool lan = state_.NetworkMode == "lan";
  const std::string url = state_.ManifestURL;
  const std::string installDir = state_.InstallDir;
  auto client = update::SourceClient(url, lan, sourceOptions_);
  if (!client) {
    state_.Error = client.error().text();
    return client.error();
  }
  // Downloads use the client of the last check, so they follow the same source
  // rules; no operation runs now (the callers refuse while one does).
  retired = std::exchange(http_, *client);

  auto [checkCtx, stop] = base::withTimeout(ctx_, manifestDeadline_);
  checkCancel_ = stop;
  const std::uint64_t generation = ++checkGeneration_;
  state_.Checking = true;
  state_.Error.clear();

  ReleaseTrust trust{.keys = releaseKeys_,
                     .publicationRecord = std::filesystem::path(configDir()) / update::kPublicationRecordName};
  tasks_.go([this, checkCtx, stop, client = *client, url, lan, generation, trust = std::move(trust),
             deadline = manifestDeadline_, installDir] {
    // Already bounded by the check context's deadline.
    auto fetched = fetchReleaseManifest(checkCtx, *client, url, trust, deadline);
    base::Error err = fetched ? vetReleaseManifest(url, *fetched, lan) : fetched.error();
    // What an update would fetch, judged before the offer is shown; the index costs a
    // fetch, so only when another version than the installed one is published. Whatever
    // goes wrong here leaves the figure unknown and the check as it is.
    DeltaJudgement judged;
    std::int64_t archiveBytes = -1;
    if (!err) {
      if (auto artifact = fetched->Client.ArtifactFor(build::kPlatformKey)) {
        if (artifact->Size > 0) archiveBytes = artifact->Size;
        if (update::HasInstallation(installDir) && update::InstalledVersion(installDir) != fetched->Client.Version) {
          judged = judgeDelta(checkCtx, *client, *artifact, installDir);
        }
      }
    }
    const LocalClient local = err ? LocalClient{} : scanLocal(installDir);

    {
      base::MutexLock lock(mu_);
      // A check that SaveNetwork superseded leaves no trace: its cancellation,
      // its server and its flags all belong to settings that no longer hold.
      if (generation == checkGeneration_) {
        checkCancel_ = {};
        state_.Checking = false;
        state_.Online = !err;
        state_.LauncherUpdate = state_.ClientSwitch = state_.ClientUpdate = false;
        state_.LauncherAvailable.clear();
        state_.ClientAvailable.clear();
        state_.LauncherError.clear();
        state_.ClientError.clear();
        offer_ = {};
        if (err) {
          manifest_ = {};
          state_.Error = kCheckFailed + err.text();
          if (lan && update::isNoRouteToHost(err)) state_.Error += kLocalNetworkHint;
        } else {
          manifest_ = std::move(*fetched);
          state_.LastChecked = localClockText();
          applyLocalLocked(local);
          evaluateReleasesLocked();
          offer_ = {.archiveBytes = archiveBytes,
                    .deltaBytes = judged.fetchBytes,
                    .folder = installDir,
                    .installedVersion = state_.ClientVersion,
                    .index = std::move(judged.index)};
        }
      }
    }
    stop();  // frees the deadline in every case
  });
  return {};
}

void App::evaluateReleasesLocked() {
  state_.ClientUpdate = state_.LauncherUpdate = state_.ClientSwitch = false;
  state_.LauncherError.clear();
  state_.ClientError.clear();
  if (manifest_.SchemaVersion == 0) return;

  const std::string& published = manifest_.Client.Version;
  const std::string installed = state_.ClientVersion.empty() ? "0.0.0" : state_.ClientVersion;
  state_.ClientAvailable = published;
  auto decision = decideClient(published, installed, state_.CanLaunch, state_.NetworkMode == "lan");
  if (!decision) {
    state_.ClientError = decision.error().text();
  } else if (auto artifact = manifest_.Client.ArtifactFor(build::kPlatformKey); !artifact) {
    state_.ClientError = artifact.error().text();
  } else {
    state_.ClientUpdate = decision->Update;
    state_.ClientSwitch = decision->Switch;
  }

  const auto& desktop = manifest_.Launcher.Desktop;
  if (!desktop) {
    state_.LauncherError = kNoDesktopRelease;
    return;
  }
  state_.LauncherAvailable = desktop->Version;
  auto newer = update::IsNewer(desktop->Version, build::kLauncherVersion);
  if (!newer) {
    state_.LauncherError = newer.error().text();
  } else if (auto artifact = desktop->ArtifactFor(build::kPlatformKey); !artifact) {
    state_.LauncherError = artifact.error().text();
  } else {
    state_.LauncherUpdate = *newer;
  }
}

}  // namespace launcher
