// Changing the network settings, the install folder and the download limit while the
// launcher runs. Each write follows one pattern: take the settings lock, copy the
// settings in force under the App lock, write the file without it, then commit what
// was written under the App lock again.
#include "base/text.h"
#include "build_config.h"
#include "launcher/core/app.h"
#include "launcher/core/paths.h"

namespace launcher {

base::Error App::writeSettings(const launcherConfig& next) {
  if (auto err = makeConfigDir()) return err;
  return saveConfig(configPath_, next, settingsWriteHook_);
}

base::Error App::SaveNetwork(const std::string& mode, const std::string& lanManifestURL) {
  base::MutexLock settings(settingsMu_);
  launcherConfig next;
  std::string url;
  {
    base::MutexLock lock(mu_);
    if (actionOrGameLocked()) return base::Error(kFinishFirst);
    if (mode != "internet" && mode != "lan") return base::Error(kUnknownNetworkMode);
    url = base::trim(lanManifestURL, base::kUnicodeSpace);
    if (url.empty()) url = build::kDefaultLANManifestURL;
    // The LAN address is kept in both modes, so it must be one the LAN rules accept.
    if (auto client = update::SourceClient(url, true, sourceOptions_); !client) return client.error();
    next = config_;
    next.NetworkMode = mode;
    next.LANManifestURL = url;
    // Until the commit, whatever would be refused while this check runs is refused now.
    savingNetwork_ = true;
  }
  const base::Error written = writeSettings(next);

  std::shared_ptr<update::HttpClient> retired;
  base::MutexLock lock(mu_);
  savingNetwork_ = false;
  if (written) return written;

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
  auto err = checkUpdatesLocked(retired);
  lock.unlock();
  if (retired) retired->closeIdleConnections();
  return err;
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
  // Allowed while a download runs: that is when it matters most.
  base::MutexLock settings(settingsMu_);
  launcherConfig next;
  {
    base::MutexLock lock(mu_);
    next = config_;
  }
  next.MaxRate = *rate > 0 ? std::to_string(*rate) : "";
  if (auto err = writeSettings(next)) return err;
  base::MutexLock lock(mu_);
  config_ = next;
  limiter_->setRate(*rate);
  return {};
}

}  // namespace launcher
