// The launcher's single state holder: start-up resolution, snapshots for the page,
// and the ground on which the page's actions run.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/files.h"
#include "launcher/core/bundle_check.h"
#include "launcher/core/config.h"
#include "launcher/core/options.h"
#include "launcher/core/state.h"
#include "launcher/core/task_group.h"
#include "launcher/core/update_flow.h"
#include "update/http.h"
#include "update/manifest.h"
#include "update/source.h"

namespace launcher {

inline constexpr char kStartMessage[] = "Bereit für den nächsten Flug.";
inline constexpr char kUnknownNetworkMode[] = "Unbekannter Netzwerkmodus";
inline constexpr char kLauncherErrorFileName[] = "launcher-update-error.txt";
inline constexpr char kLauncherErrorIntro[] =
    "Das Launcher-Update ist fehlgeschlagen. Details zum letzten Aktualisierungsversuch:\n";
inline constexpr char kNoExecutable[] =
    "Kein startbares Spiel gefunden. Bitte installieren oder den bisherigen Spielordner auswählen.";
inline constexpr char kActionRunning[] = "Es läuft bereits eine Aktion.";
inline constexpr char kFinishFirst[] = "Bitte die laufende Aktion bzw. das Spiel zuerst beenden.";
inline constexpr char kCheckFirst[] = "Bitte zuerst nach Updates suchen.";
inline constexpr char kNoExecutablePath[] = "Im Update fehlt der Pfad zum Spielprogramm.";
inline constexpr char kCancelledMessage[] = "Download abgebrochen. Die bisherige Installation bleibt erhalten.";
inline constexpr char kClientReady[] = "Orvane ist bereit. Guten Flug!";
inline constexpr char kCheckFailed[] =
    "Updates konnten nicht geprüft werden. Eine vorhandene Installation bleibt startbar.\n";
inline constexpr char kLocalNetworkHint[] =
    "\nWenn der Server im Browser erreichbar ist: In macOS unter Datenschutz & Sicherheit → Lokales Netzwerk "
    "die Freigabe für ORVN Launcher prüfen.";
inline constexpr char kNoDesktopRelease[] = "Noch kein grafisches Launcher-Release veröffentlicht.";
inline constexpr char kGameOrActionRunning[] = "Es läuft bereits eine Aktion bzw. das Spiel.";
inline constexpr char kGameRunningMessage[] = "Orvane läuft. Guten Flug!";
inline constexpr char kGameEndedMessage[] = "Orvane wurde beendet.";
inline constexpr char kNoFolderPicker[] = "Ordnerauswahl ist nicht verfügbar.";
inline constexpr char kFolderChecked[] = "Installationsordner geprüft.";
inline constexpr char kClientLogName[] = "orvane.log";
inline constexpr char kNoLauncherUpdate[] = "Kein Launcher-Update verfügbar.";
inline constexpr char kFullBundleNeeded[] =
    "Für macOS wird ein vollständiges App-Update benötigt. Bitte das aktuelle Release installieren.";
inline constexpr char kBundleName[] = "ORVN Launcher.app";
inline constexpr char kUpdaterName[] = "orvn-updater";
// The largest launcher archive the launcher downloads: 256 MiB.
inline constexpr std::int64_t kLauncherDownloadLimit = std::int64_t{256} << 20;

// Operation kinds in State::Busy, and their phases.
inline constexpr char kKindClient[] = "client";
inline constexpr char kKindLauncher[] = "launcher";
inline constexpr char kKindDirectory[] = "directory";
inline constexpr char kPhasePreparing[] = "Vorbereiten";
inline constexpr char kPhaseDownloading[] = "Herunterladen und Prüfen";
inline constexpr char kPhaseInstalling[] = "Installieren";
inline constexpr char kPhaseRestarting[] = "Launcher wird neu gestartet";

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

  // The page's actions. Each takes the lock for its decision only, starts the long
  // work on a task of its own and returns; results reach the page through the
  // state. A returned error means nothing was started and the state is unchanged
  // (SaveNetwork: see there).

  // Starts an update check of the effective manifest URL. Refused while a check
  // or an operation runs; a running game does not block it.
  base::Error CheckUpdates();
  // Installs or updates the client as the last check offered. Refused while a
  // check runs, when nothing is offered, and while an operation or the game runs.
  base::Error InstallClient();
  // Stops the running download; has no effect at any other moment.
  void Cancel();
  // Starts the installed game with its output in the client log file, and watches it.
  base::Error LaunchClient();
  // Stores the network settings and starts a check against the new source. Nothing
  // changes unless the settings file was written; a running check is superseded.
  base::Error SaveNetwork(const std::string& mode, const std::string& lanManifestURL);
  // Asks the folder picker for a new install folder and, once vetted and saved,
  // makes it current. Blocks while the picker is open; outcomes go to the state.
  base::Error ChooseInstallDir();
  // Downloads, unpacks and checks the published desktop launcher, hands it to a
  // copy of the updater and asks the window to quit. Refused unless the last
  // check offered a launcher update.
  base::Error UpdateLauncher();

  // Puts right what a killed install left beside the install folder (an installation
  // left only as its backup comes back) and re-reads it; a failure shows as the error.
  // For the front end to call once after newApp.
  void recoverInstallation();

  // The operation protocol, shared by the client installation, the folder choice
  // and the launcher's self-update. beginLocked starts an operation (refused while
  // one runs or the game runs) and returns its context; every successful
  // beginLocked is matched by exactly one finish, except the launcher update that
  // hands over to the updater: its operation ends with the process.
  base::Result<base::Context> beginLocked(const std::string& kind);
  // Downloads into `fd`, the file `target` that the operation created.
  base::Error downloadArtifact(const base::Context& opCtx, int fd, const std::string& target, std::int64_t limit,
                               const update::Artifact& artifact);
  // Ends the cancellable part: a cancellation that came first is returned, and
  // from then on Cancel has no effect.
  base::Error commitPhase(const base::Context& opCtx);
  void finish(const base::Error& err, const std::string& successMessage);
  // Writes the install folder into the settings file, unless an install-folder
  // option serves this run.
  base::Error persistDirectory(const std::string& folder);

  base::Error checkUpdatesLocked();
  void evaluateReleasesLocked();
  // `warn` hears of what went wrong without undoing the installation. With `later`,
  // the old client and the archive are left to it (see installClientRelease).
  base::Error installClient(const base::Context& opCtx, const std::string& folder, const std::string& version,
                            const update::Artifact& artifact, const update::WarningFunc& warn = {},
                            ClientCleanup* later = nullptr);
  base::Error prepareSelfUpdate(const base::Context& opCtx, const update::Artifact& artifact);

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

  // The launcher's own command-line arguments without the program name, as the
  // entry received them; a restarted launcher gets them again. Set by the front end.
  std::vector<std::string> commandLine;

  // Fixed after newApp; tests shorten or replace them before the first action.
  std::chrono::milliseconds manifestDeadline = kManifestDeadline;
  update::SourceOptions sourceOptions;
  // The publisher keys a manifest's signature must verify with; empty: unsigned manifests count.
  std::vector<update::PublicKey> releaseKeys = builtInReleaseKeys();
  // Checks a downloaded launcher bundle; the bundle's path is appended. Empty: no check.
  std::vector<std::string> bundleVerifier = defaultBundleVerifier();

  // Held by an install task until it has removed what the update replaced, so the
  // next installation waits for that instead of finding the install lock taken.
  std::mutex cleanupMu;

  // The owner of every background task (update check, install, launcher update,
  // game watcher). Declared last among the fields that tasks use, so that it is
  // destroyed first should the destructor ever not have joined it.
  TaskGroup tasks;

 private:
  friend std::unique_ptr<App> newApp(std::vector<std::string> args, std::string executable,
                                     const std::string& userConfigDir, options opts);
  App();
  void watchGame(pid_t pid, base::UniqueFd log, std::string logPath);
  // Creates the configuration folder (0755) with its parents.
  base::Error makeConfigDir() const;

  // Ends only when the App is destroyed: what must stop with the App, however the
  // window's context fares (the game watcher), derives from it.
  base::Context lifetime_ = base::Context::background();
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
