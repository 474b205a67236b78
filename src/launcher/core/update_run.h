// The whole update in one straight run, from the manifest address to the started
// game: how the terminal mode updates. Built from the same stages as the window's
// actions (update_flow.h); the caller adds only what it shows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "launcher/core/update_flow.h"

namespace launcher {

// What the run shows. Called on the run's thread, in the order the stages happen;
// every method may do nothing.
class UpdateRunView {
 public:
  virtual ~UpdateRunView() = default;
  // No manifest could be had; the installed game is started anyway.
  virtual void sourceUnreachable(const base::Error&) {}
  // The manifest names a newer launcher release (`checkOnly`: the run ends here).
  virtual void launcherUpdate(std::string_view /*version*/, bool /*checkOnly*/) {}
  virtual void clientUpdate(std::string_view /*installed*/, std::string_view /*published*/) {}
  virtual void clientCurrent(std::string_view /*installed*/) {}
  // The client install, update or repair of `version` begins; what it does follows as
  // events (see update::UpdateEvents), then clientEnded whatever the result, and on
  // success clientDone with what it did.
  virtual void clientStarted(std::string_view /*version*/, bool /*repair*/) {}
  virtual void clientEvent(const update::UpdateEvent&) {}
  virtual void clientEnded() {}
  virtual void clientDone(const ClientOutcome&) {}
  // Something went wrong without undoing the update (an old client that stays).
  virtual void warning(const base::Error&) {}
  virtual void starting() {}
};

// The run's inputs and its policy. Unlike the window, the run installs what is newer
// or, from a LAN server, what differs, whether or not the installed game still starts;
// it reports a launcher release from the manifest's launcher artifacts (not the desktop
// release) but installs none; and it starts the game the option or the artifact names,
// without searching the installation.
struct UpdateRun {
  std::string manifestURL;
  bool lan = false;
  ReleaseTrust trust;
  std::string installDir;
  // The game's arguments, the LAN pair included (see gameArguments).
  std::vector<std::string> gameArgs;
  // The -client-executable option; empty: the artifact's executable.
  std::string clientExecutable;
  // Decide and report, change nothing.
  bool checkOnly = false;
  // Start the game at the end (and, without a manifest, the installed one).
  bool launch = true;
  // Repair the installed client instead: its files are checked against the published
  // file index of its version and only what is missing or damaged is fetched; the
  // player's own files stay. Refused without an installation or a manifest, and where
  // the installed version is not published with a file index (see repairRefusal): a
  // repair never changes the version. Never starts the game.
  bool repair = false;
  // The download limit in bytes per second, one budget for every transfer; 0: none.
  std::int64_t maxRate = 0;
};

// Runs every stage in order and returns once the game was started (without waiting
// for it) or when there is nothing more to do; every error ends the run. A cancelled
// `ctx` ends a download with "Download abgebrochen. Die bisherige Installation bleibt
// erhalten." and keeps the game from starting. The old client and the archive are
// removed after the game has started, still under the install lock.
base::Error runUpdate(const base::Context& ctx, const UpdateRun& run, UpdateRunView& view);

}  // namespace launcher
