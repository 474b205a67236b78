// The launcher state as the page sees it: one snapshot record and its JSON form.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

namespace launcher {

// The long operation that runs, at most one at a time.
enum class OperationKind { None, Client, Launcher, Directory };
// How far the running operation has come.
enum class OperationPhase { None, Preparing, Downloading, Installing, Restarting };

// The words the page reads for them: "", "client", "launcher", "directory"; the
// phases in German.
std::string_view busyText(OperationKind kind);
std::string_view phaseText(OperationPhase phase);
std::ostream& operator<<(std::ostream& out, OperationKind kind);
std::ostream& operator<<(std::ostream& out, OperationPhase phase);

// A consistent copy of the launcher's live state. Every field changes only under
// the App lock; the page receives copies through App::GetState, sent as a JSON
// object that always carries all 26 keys (see stateJSON).
struct State {
  std::string NetworkMode;                      // "internet" or "lan"
  std::string LANManifestURL;                   // as saved, seeded or defaulted
  std::string ManifestURL;                      // the effective manifest URL
  std::string LauncherVersion;                  // this launcher
  std::string LauncherAvailable;                // published graphical launcher release
  std::string ClientVersion;                    // installed client; empty when none
  std::string ClientAvailable;                  // client in the accepted manifest
  std::string InstallDir;                       // absolute install folder
  std::string Platform;                         // platform key of this build
  bool LauncherUpdate = false;                  // a newer launcher can be installed
  bool ClientSwitch = false;                    // internet mode: installed client differs without being older
  bool ClientUpdate = false;                    // the client must or can be installed or updated
  bool CanLaunch = false;                       // a startable game executable exists
  bool Checking = false;                        // an update check runs
  bool Online = false;                          // the last completed check got an acceptable manifest
  OperationKind Busy = OperationKind::None;     // the running operation
  OperationPhase Phase = OperationPhase::None;  // how far it has come
  std::int64_t Written = 0;                     // bytes downloaded so far
  std::int64_t Total = 0;                       // expected size of that download (-1 unknown)
  bool CanCancel = false;                       // Cancel has an effect now
  bool GameRunning = false;                     // the started game still runs
  std::string LastChecked;                      // "HH:MM" of the last successful check
  std::string Message;                          // current status message
  std::string Error;                            // current error text
  std::string LauncherError;                    // why no launcher update can be offered
  std::string ClientError;                      // why no client installation can be offered

  bool operator==(const State&) const = default;
};

// The snapshot's JSON text for the page: the keys networkMode … clientError in
// field order, texts as strings, flags as true/false, byte counts as numbers.
// Texts that are not valid UTF-8 (an error file written by another program may
// hold anything) are shown with U+FFFD in place of the bad bytes.
std::string stateJSON(const State& s);

// Figures the page shows beside the state, fetched on their own (App::GetDetails)
// so the state keeps exactly its 26 keys. -1: not known (yet).
struct Details {
  std::int64_t DownloadBytes = -1;  // what installing the offered client would fetch
  bool DownloadIsDelta = false;     // ... with only the files that changed
  std::int64_t ArchiveBytes = -1;   // the offered client's whole archive
  std::int64_t FreeBytes = -1;      // free space where the install folder lies
  std::int64_t DownloadLimit = 0;   // bytes per second; 0: none
  bool RepairAvailable = false;     // RepairClient can be started now
  bool Repairing = false;           // the running client operation is a repair

  bool operator==(const Details&) const = default;
};

// The keys downloadBytes … repairing in field order, numbers and true/false.
std::string detailsJSON(const Details& d);

}  // namespace launcher
