#include "launcher/core/state.h"

#include <nlohmann/json.hpp>

#include "launcher/core/config.h"

namespace launcher {

std::string stateJSON(const State& s) {
  nlohmann::ordered_json j;
  j["networkMode"] = s.NetworkMode;
  j["lanManifestURL"] = s.LANManifestURL;
  j["manifestURL"] = s.ManifestURL;
  j["launcherVersion"] = s.LauncherVersion;
  j["launcherAvailable"] = s.LauncherAvailable;
  j["clientVersion"] = s.ClientVersion;
  j["clientAvailable"] = s.ClientAvailable;
  j["installDir"] = s.InstallDir;
  j["platform"] = s.Platform;
  j["launcherUpdate"] = s.LauncherUpdate;
  j["clientSwitch"] = s.ClientSwitch;
  j["clientUpdate"] = s.ClientUpdate;
  j["canLaunch"] = s.CanLaunch;
  j["checking"] = s.Checking;
  j["online"] = s.Online;
  j["busy"] = s.Busy;
  j["phase"] = s.Phase;
  j["written"] = s.Written;
  j["total"] = s.Total;
  j["canCancel"] = s.CanCancel;
  j["gameRunning"] = s.GameRunning;
  j["lastChecked"] = s.LastChecked;
  j["message"] = s.Message;
  j["error"] = s.Error;
  j["launcherError"] = s.LauncherError;
  j["clientError"] = s.ClientError;
  return escapeJSONText(j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace launcher
