/*
 * Turns the operation enums into the words the page reads and builds the two JSON texts the page
 * receives. stateJSON writes each State field under a fixed key in declaration order, with Busy
 * and Phase as their words, and passes the result through escapeJSONText. detailsJSON writes the
 * Details numbers and flags the same way, with no escaping step.
 */
#include "launcher/core/state.h"

#include <nlohmann/json.hpp>
#include <ostream>

#include "launcher/core/config.h"

namespace launcher {

std::string_view busyText(OperationKind kind) {
  switch (kind) {
    case OperationKind::None:
      return "";
    case OperationKind::Client:
      return "client";
    case OperationKind::Launcher:
      return "launcher";
    case OperationKind::Directory:
      return "directory";
  }
  // Reached only for a value outside the listed enumerators, which then reads as "", the same as
  // None.
  return "";
}

std::string_view phaseText(OperationPhase phase) {
  switch (phase) {
    case OperationPhase::None:
      return "";
    case OperationPhase::Preparing:
      return "Vorbereiten";
    case OperationPhase::Downloading:
      return "Herunterladen und Prüfen";
    case OperationPhase::Installing:
      return "Installieren";
    case OperationPhase::Restarting:
      return "Launcher wird neu gestartet";
  }
  return "";
}

std::ostream& operator<<(std::ostream& out, OperationKind kind) {
  return out << busyText(kind);
}

std::ostream& operator<<(std::ostream& out, OperationPhase phase) {
  return out << phaseText(phase);
}

std::string stateJSON(const State& s) {
  // ordered_json keeps keys in insertion order, so the assignment order below is the key order the
  // page and the test see.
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
  // Sent as words rather than numbers, e.g. Client gives "client" and Downloading gives
  // "Herunterladen und Prüfen".
  j["busy"] = busyText(s.Busy);
  j["phase"] = phaseText(s.Phase);
  j["written"] = s.Written;
  j["total"] = s.Total;
  j["canCancel"] = s.CanCancel;
  j["gameRunning"] = s.GameRunning;
  j["lastChecked"] = s.LastChecked;
  j["message"] = s.Message;
  j["error"] = s.Error;
  j["launcherError"] = s.LauncherError;
  j["clientError"] = s.ClientError;
  // Indent -1 gives compact one-line text. ensure_ascii false leaves UTF-8 as it is. The replace
  // handler puts U+FFFD in place of invalid bytes instead of throwing.
  return escapeJSONText(j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

std::string detailsJSON(const Details& d) {
  nlohmann::ordered_json j;
  j["downloadBytes"] = d.DownloadBytes;
  j["downloadIsDelta"] = d.DownloadIsDelta;
  j["archiveBytes"] = d.ArchiveBytes;
  j["freeBytes"] = d.FreeBytes;
  j["downloadLimit"] = d.DownloadLimit;
  j["repairAvailable"] = d.RepairAvailable;
  j["repairing"] = d.Repairing;
  // Only numbers and flags, so the default throwing handler has no text to trip on.
  return j.dump();
}

}  // namespace launcher
