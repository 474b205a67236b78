// Update checks on a background task, and what the accepted manifest offers.
#include <ctime>

#include <fmt/format.h>

#include "build_config.h"
#include "launcher/core/app.h"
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
  std::lock_guard lock(mu);
  if (state.Checking || !state.Busy.empty()) return base::Error(kActionRunning);
  return checkUpdatesLocked();
}

base::Error App::checkUpdatesLocked() {
  const bool lan = state.NetworkMode == "lan";
  const std::string url = opts.manifestURL;
  auto client = update::SourceClient(url, lan, sourceOptions);
  if (!client) {
    state.Error = client.error().text();
    return client.error();
  }
  // Downloads use the client of the last check, so they follow the same source
  // rules; no operation runs now (the callers refuse while one does).
  if (http) http->closeIdleConnections();
  http = *client;

  auto [checkCtx, stop] = base::withTimeout(ctx, manifestDeadline);
  checkCancel = stop;
  const std::uint64_t generation = ++checkGeneration;
  state.Checking = true;
  state.Error.clear();

  tasks.go([this, checkCtx, stop, client = *client, url, lan, generation] {
    // Already bounded by the check context's deadline.
    auto manifest = fetchReleaseManifest(checkCtx, *client, url, releaseKeys, manifestDeadline);
    base::Error err = manifest ? vetReleaseManifest(url, *manifest, lan) : manifest.error();

    {
      std::lock_guard lock(mu);
      // A check that SaveNetwork superseded leaves no trace: its cancellation,
      // its server and its flags all belong to settings that no longer hold.
      if (generation == checkGeneration) {
        checkCancel = {};
        state.Checking = false;
        state.Online = !err;
        state.LauncherUpdate = state.ClientSwitch = state.ClientUpdate = false;
        state.LauncherAvailable.clear();
        state.ClientAvailable.clear();
        state.LauncherError.clear();
        state.ClientError.clear();
        if (err) {
          this->manifest = {};
          state.Error = kCheckFailed + err.text();
          if (lan && update::isNoRouteToHost(err)) state.Error += kLocalNetworkHint;
        } else {
          this->manifest = std::move(*manifest);
          state.LastChecked = localClockText();
          refreshLocalLocked();
          evaluateReleasesLocked();
        }
      }
    }
    stop();  // frees the deadline in every case
  });
  return {};
}

void App::evaluateReleasesLocked() {
  state.ClientUpdate = state.LauncherUpdate = state.ClientSwitch = false;
  state.LauncherError.clear();
  state.ClientError.clear();
  if (manifest.SchemaVersion == 0) return;

  const std::string& published = manifest.Client.Version;
  const std::string installed = state.ClientVersion.empty() ? "0.0.0" : state.ClientVersion;
  state.ClientAvailable = published;
  auto decision = decideClient(published, installed, state.CanLaunch, state.NetworkMode == "lan");
  if (!decision) {
    state.ClientError = decision.error().text();
  } else if (auto artifact = manifest.Client.ArtifactFor(build::kPlatformKey); !artifact) {
    state.ClientError = artifact.error().text();
  } else {
    state.ClientUpdate = decision->Update;
    state.ClientSwitch = decision->Switch;
  }

  const auto& desktop = manifest.Launcher.Desktop;
  if (!desktop) {
    state.LauncherError = kNoDesktopRelease;
    return;
  }
  state.LauncherAvailable = desktop->Version;
  auto newer = update::IsNewer(desktop->Version, build::kLauncherVersion);
  if (!newer) {
    state.LauncherError = newer.error().text();
  } else if (auto artifact = desktop->ArtifactFor(build::kPlatformKey); !artifact) {
    state.LauncherError = artifact.error().text();
  } else {
    state.LauncherUpdate = *newer;
  }
}

}  // namespace launcher
