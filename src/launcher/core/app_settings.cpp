// Changing the network settings and the install folder while the launcher runs.
#include "base/text.h"
#include "build_config.h"
#include "launcher/core/app.h"
#include "launcher/core/paths.h"

namespace launcher {

base::Error App::SaveNetwork(const std::string& mode, const std::string& lanManifestURL) {
  // Held throughout, the settings write included: the check that this call
  // supersedes tests its generation under the same lock.
  base::MutexLock lock(mu_);
  if (state_.Busy != OperationKind::None || state_.GameRunning) return base::Error(kFinishFirst);
  if (mode != "internet" && mode != "lan") return base::Error(kUnknownNetworkMode);
  std::string url(base::trim(lanManifestURL, base::kUnicodeSpace));
  if (url.empty()) url = build::kDefaultLANManifestURL;
  // The LAN address is kept in both modes, so it must be one the LAN rules accept.
  if (auto client = update::SourceClient(url, true, sourceOptions_); !client) return client.error();

  launcherConfig next = config_;
  next.NetworkMode = mode;
  next.LANManifestURL = url;
  if (auto err = makeConfigDir()) return err;
  if (auto err = saveConfig(configPath_, next)) return err;

  // The settings are on disk; from here on they are in force.
  if (checkCancel_) {
    checkCancel_();
    checkCancel_ = {};
  }
  ++checkGeneration_;
  state_.Checking = false;

  config_ = next;
  state_.NetworkMode = mode;
  state_.LANManifestURL = url;
  state_.ManifestURL = mode == "lan" ? url : internetManifestURL_;

  manifest_ = {};
  state_.ClientAvailable.clear();
  state_.LauncherAvailable.clear();
  state_.ClientError.clear();
  state_.LauncherError.clear();
  state_.LastChecked.clear();
  state_.ClientUpdate = state_.LauncherUpdate = state_.ClientSwitch = state_.Online = false;
  return checkUpdatesLocked();
}

base::Error App::ChooseInstallDir() {
  std::string current;
  std::function<base::Result<std::string>(const std::string&)> picker;
  {
    // The operation's context is not needed: a dialog is ended in the dialog.
    base::MutexLock lock(mu_);
    if (auto begun = beginLocked(OperationKind::Directory); !begun) return begun.error();
    current = state_.InstallDir;
    picker = chooseDirectory_;
  }
  if (!picker) {
    finish(base::Error(kNoFolderPicker), kFolderChecked);
    return {};
  }

  auto outcome = [&]() -> base::Error {
    auto chosen = picker(current);
    if (!chosen) return chosen.error();
    if (chosen->empty()) return {};  // dismissed: nothing changes
    auto folder = normalizePath(*chosen, parentDir(executable_));
    if (!folder) return folder.error();
    if (auto err = checkInstallTarget(*folder)) return err;
    if (auto err = persistDirectory(*folder)) return err;
    base::MutexLock lock(mu_);
    state_.InstallDir = *folder;
    return {};
  }();
  finish(outcome, kFolderChecked);
  return {};
}

base::Error App::SetDownloadLimit(const std::string& megabytesPerSecond) {
  auto rate = parseMegabytesPerSecond(megabytesPerSecond);
  if (!rate) return rate.error();
  // Held across the write, so that two changes land in the file in the order they
  // take effect. Allowed while a download runs: that is when it matters most.
  base::MutexLock lock(mu_);
  launcherConfig next = config_;
  next.MaxRate = *rate > 0 ? std::to_string(*rate) : "";
  if (auto err = makeConfigDir()) return err;
  if (auto err = saveConfig(configPath_, next)) return err;
  config_ = next;
  limiter_->setRate(*rate);
  return {};
}

}  // namespace launcher
