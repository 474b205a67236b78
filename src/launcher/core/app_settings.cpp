// Changing the network settings and the install folder while the launcher runs.
#include "base/text.h"
#include "build_config.h"
#include "launcher/core/app.h"
#include "launcher/core/paths.h"

namespace launcher {

base::Error App::SaveNetwork(const std::string& mode, const std::string& lanManifestURL) {
  // Held throughout, the settings write included: the check that this call
  // supersedes tests its generation under the same lock.
  std::lock_guard lock(mu);
  if (!state.Busy.empty() || state.GameRunning) return base::Error(kFinishFirst);
  if (mode != "internet" && mode != "lan") return base::Error(kUnknownNetworkMode);
  std::string url(base::trim(lanManifestURL, base::kUnicodeSpace));
  if (url.empty()) url = build::kDefaultLANManifestURL;
  // The LAN address is kept in both modes, so it must be one the LAN rules accept.
  if (auto client = update::SourceClient(url, true, sourceOptions); !client) return client.error();

  launcherConfig next = config;
  next.NetworkMode = mode;
  next.LANManifestURL = url;
  if (auto err = makeConfigDir()) return err;
  if (auto err = saveConfig(configPath, next)) return err;

  // The settings are on disk; from here on they are in force.
  if (checkCancel) {
    checkCancel();
    checkCancel = {};
  }
  ++checkGeneration;
  state.Checking = false;

  config = next;
  state.NetworkMode = mode;
  state.LANManifestURL = url;
  opts.manifestURL = mode == "lan" ? url : internetManifestURL;
  state.ManifestURL = opts.manifestURL;

  manifest = {};
  state.ClientAvailable.clear();
  state.LauncherAvailable.clear();
  state.ClientError.clear();
  state.LauncherError.clear();
  state.LastChecked.clear();
  state.ClientUpdate = state.LauncherUpdate = state.ClientSwitch = state.Online = false;
  return checkUpdatesLocked();
}

base::Error App::ChooseInstallDir() {
  std::string current;
  std::function<base::Result<std::string>(const std::string&)> picker;
  {
    // The operation's context is not needed: a dialog is ended in the dialog.
    std::lock_guard lock(mu);
    if (auto begun = beginLocked(kKindDirectory); !begun) return begun.error();
    current = state.InstallDir;
    picker = chooseDirectory;
  }
  if (!picker) {
    finish(base::Error(kNoFolderPicker), kFolderChecked);
    return {};
  }

  auto outcome = [&]() -> base::Error {
    auto chosen = picker(current);
    if (!chosen) return chosen.error();
    if (chosen->empty()) return {};  // dismissed: nothing changes
    auto folder = normalizePath(*chosen, parentDir(executable));
    if (!folder) return folder.error();
    if (auto err = checkInstallTarget(*folder)) return err;
    if (auto err = persistDirectory(*folder)) return err;
    std::lock_guard lock(mu);
    state.InstallDir = *folder;
    return {};
  }();
  finish(outcome, kFolderChecked);
  return {};
}

}  // namespace launcher
