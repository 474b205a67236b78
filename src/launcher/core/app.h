// The launcher's single state holder: start-up resolution, snapshots for the page,
// and the ground on which the page's actions run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "launcher/core/config.h"
#include "launcher/core/options.h"
#include "launcher/core/state.h"
#include "launcher/core/task_group.h"
#include "update/http.h"
#include "update/manifest.h"

namespace launcher {

inline constexpr char kStartMessage[] = "Bereit für den nächsten Flug.";
inline constexpr char kUnknownNetworkMode[] = "Unbekannter Netzwerkmodus";
inline constexpr char kLauncherErrorFileName[] = "launcher-update-error.txt";
inline constexpr char kLauncherErrorIntro[] =
    "Das Launcher-Update ist fehlgeschlagen. Details zum letzten Aktualisierungsversuch:\n";
inline constexpr char kNoExecutable[] =
    "Kein startbares Spiel gefunden. Bitte installieren oder den bisherigen Spielordner auswählen.";
// The error file is written by the updater and meant for reading; more than this
// is not a report but a broken file, and is shown cut off.
inline constexpr std::size_t kLauncherErrorShowLimit = 64 * 1024;

// The launcher's state and everything that acts on it. Exactly one exists per
// process, made by newApp and owned by the front end.
//
// Threads and locking: `mu` is the App lock; it guards every field that changes
// after newApp. Page calls arrive on toolkit worker threads, background tasks
// run on threads of `tasks`; all of them change the state only under `mu`, and
// none holds it across a network transfer, a download, an installation, a
// dialog or a wait for the game. A method whose name ends in `Locked` expects
// the caller to hold `mu` and never takes it; every other method that touches
// the state takes it itself. The lock is not re-entrant.
//
// `opts` (except opts.manifestURL), `args`, `configPath`, `executable` and
// `internetManifestURL` do not change after newApp and may be read without the
// lock. The terminal mode uses the App from one thread only and may call
// `localExecutable` without the lock.
//
// Lifetime: the destructor cancels the root contexts and joins every task, so
// no task outlives the state it touches. Tasks must be started through `tasks`.
class App {
 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // A copy of the state; the start-up error fills in an empty Error. Takes the lock.
  State GetState();

  // Re-reads the installed version and whether a game can be started.
  void refreshLocalLocked();

  // The absolute path of the game program in the install folder, or the error
  // kNoExecutable. Reads state.InstallDir and opts.clientExecutable.
  base::Result<std::string> localExecutable() const;

  // Replaces the root context with a child of `parent` (the desktop window's
  // context). Tasks started before keep theirs; all are cancelled on destruction.
  void setRootContext(const base::Context& parent);

  // The folder of the settings file, which also holds the client log file and
  // the launcher error file.
  std::string configDir() const;

  std::mutex mu;
  State state;
  launcherConfig config;
  std::string internetManifestURL;
  std::string startupError;
  update::Manifest manifest;
  options opts;
  std::vector<std::string> args;
  std::string configPath;
  std::string executable;
  base::Context ctx;
  base::CancelFunc cancel;       // the running operation; may be empty
  base::CancelFunc checkCancel;  // the running update check; may be empty
  std::uint64_t checkGeneration = 0;
  std::shared_ptr<update::HttpClient> http;
  // The folder picker: takes the current install folder, returns the chosen one
  // ("" when dismissed). Set by the desktop window; absent in terminal mode.
  std::function<base::Result<std::string>(const std::string& current)> chooseDirectory;
  // Ends the application. Set by the desktop window.
  std::function<void()> quit;

  // The owner of every background task (update check, install, launcher update,
  // game watcher). Declared last among the fields that tasks use, so that it is
  // destroyed first should the destructor ever not have joined it.
  TaskGroup tasks;

 private:
  friend std::unique_ptr<App> newApp(std::vector<std::string> args, std::string executable,
                                     const std::string& userConfigDir, options opts);
  App();
  // Every root context made so far, cancelled together on destruction.
  std::vector<base::CancelFunc> rootCancels_;
};

// Builds the one App: reads the settings file, the legacy settings file beside
// the launcher and the network seed file, resolves network mode, effective
// manifest URL and install folder, and shows (then deletes) the report of a
// failed launcher self-update. Never fails: every problem becomes the start-up
// error, visible through GetState. `executable` is the launcher's absolute path;
// `userConfigDir` the per-user settings folder (see userConfigDir()).
std::unique_ptr<App> newApp(std::vector<std::string> args, std::string executable, const std::string& userConfigDir,
                            options opts);

}  // namespace launcher
