// The launcher's single state holder: start-up resolution, snapshots for the page,
// and the ground on which the page's actions run.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/files.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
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
inline constexpr char kNothingToRepair[] =
    "Es ist kein Client installiert, daher gibt es nichts zu reparieren. Bitte zuerst installieren.";
inline constexpr char kRepairChecking[] = "Installierte Dateien werden geprüft …";
inline constexpr char kRepairCancelled[] = "Reparatur abgebrochen. Die bisherige Installation bleibt erhalten.";
inline constexpr char kClientRepaired[] = "Client wurde repariert.";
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

// The error file is written by the updater and meant for reading; more than this
// is not a report but a broken file, and is shown cut off.
inline constexpr std::size_t kLauncherErrorShowLimit = 64 * 1024;

// The absolute path of the game program in the install folder `dir`, or the error
// kNoExecutable. Tried in order: `option` (the -client-executable option), the
// executable marker, the fixed places of a game bundle, then every file in the
// bundle's program folder, by name.
base::Result<std::string> findGameExecutable(const std::string& dir, const std::string& option);

// Picks a folder: takes the current install folder, returns the chosen one ("" when
// dismissed).
using DirectoryPicker = std::function<base::Result<std::string>(const std::string& current)>;
// Hears that an operation of `kind` ended, and the state it left.
using OperationEnded = std::function<void(OperationKind kind, const State& after)>;

// The launcher's state and everything that acts on it; exactly one per process,
// made by newApp and owned by the front end.
//
// Threads and locking: page calls arrive on toolkit worker threads, background tasks
// run on threads of `tasks_`. `mu_`, the App lock, guards every field that changes
// after newApp (the annotations say which; clang checks them) and is held for
// decisions and state changes only: settings writes, folder scans, process starts,
// transfers, installations, dialogs and waits run outside it, and what they yield is
// committed under it afterwards, so GetState always answers at once. Three locks, none
// re-entrant, always taken in this order: `cleanupMu_` (an install task, until the
// previous update's leftovers are gone), `settingsMu_` (a settings write, from its
// decision to its commit), `mu_`.
//
// Lifetime: the destructor cancels the root contexts and joins every task, so no
// task outlives the state it touches.
class App {
 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // A copy of the state; the start-up error fills in an empty Error.
  State GetState() EXCLUDES(mu_);

  // The page's actions. Each takes the lock for its decision only, starts the long
  // work on a task of its own and returns; results reach the page through the
  // state. A returned error means nothing was started and the state is unchanged
  // (SaveNetwork: see there).

  // Starts an update check of the effective manifest URL. Refused while a check
  // or an operation runs; a running game does not block it.
  base::Error CheckUpdates() EXCLUDES(mu_);
  // Installs or updates the client as the last check offered. Refused while a
  // check runs, when nothing is offered, and while an operation or the game runs.
  base::Error InstallClient() EXCLUDES(mu_);
  // Stops the running download; has no effect at any other moment.
  void Cancel() EXCLUDES(mu_);
  // Starts the installed game with its output in the client log file, and watches it.
  // The start is reserved under the lock and made outside it, so two calls never
  // start two games and nothing else begins meanwhile.
  base::Error LaunchClient() EXCLUDES(mu_);
  // Stores the network settings and starts a check against the new source. Nothing
  // changes unless the settings file was written; a running check is superseded.
  // While the file is written, every other action is refused as if one ran (the page
  // sends none then: its controls wait for its own call).
  base::Error SaveNetwork(const std::string& mode, const std::string& lanManifestURL) EXCLUDES(settingsMu_, mu_);
  // Asks the folder picker for a new install folder and, once vetted and saved,
  // makes it current. Blocks while the picker is open; outcomes go to the state.
  base::Error ChooseInstallDir() EXCLUDES(settingsMu_, mu_);
  // Downloads, unpacks and checks the published desktop launcher, hands it to a
  // copy of the updater and asks the window to quit. Refused unless the last
  // check offered a launcher update.
  base::Error UpdateLauncher() EXCLUDES(mu_);

  // The figures beside the state (see Details).
  Details GetDetails() EXCLUDES(mu_);
  // Stores the download limit, a number of MB per second ("" for none), in the
  // settings file; a running download follows it.
  base::Error SetDownloadLimit(const std::string& megabytesPerSecond) EXCLUDES(settingsMu_, mu_);
  // Checks every installed file of the installed version against the file index the
  // last check's release publishes for it, and fetches only what is missing or damaged;
  // an intact client is left as it is, and the player's own files stay in any case.
  // Refused while an operation or the game runs, while a check runs, without an
  // installation, unless the last check offered a client for this platform, and when
  // that is not the installed version with a file index (repairRefusal's text): a
  // repair never changes the version.
  // Cancellable until the repaired client is swapped in.
  base::Error RepairClient() EXCLUDES(mu_);

  // Puts right what a killed install left beside the install folder (an installation
  // left only as its backup comes back) and re-reads it; a failure shows as the error.
  // For the front end to call once after newApp.
  void recoverInstallation() EXCLUDES(mu_);
  // Puts right what interrupted self-updates left beside the launcher's bundle, without
  // touching what an updater still works on; a bundle that cannot be restored from its
  // backup shows as the error. For the window's instance to call once after newApp.
  void recoverLauncherBundle() EXCLUDES(mu_);

  // What the desktop window contributes: a way to close it (through its own close
  // guard), the folder picker, and an ear for the end of each operation, which
  // hears the operation's kind and the state it left, on the thread that ran it,
  // outside the lock. Empty functions remove them; the terminal mode has none.
  void setWindowHooks(std::function<void()> quit, DirectoryPicker chooseDirectory, OperationEnded operationEnded = {})
      EXCLUDES(mu_);
  // The launcher's own command-line arguments without the program name, as the entry
  // received them; a restarted launcher gets them again.
  void setCommandLine(std::vector<std::string> commandLine) EXCLUDES(mu_);
  // Replaces the root context with a child of `parent` (the desktop window's
  // context). Tasks started before keep theirs; all are cancelled on destruction.
  void setRootContext(const base::Context& parent) EXCLUDES(mu_);
  base::Context rootContext() const EXCLUDES(mu_);

  // What build settings fix; tests shorten or replace them before the first action.
  void setManifestDeadline(std::chrono::milliseconds deadline) EXCLUDES(mu_);
  // The publisher keys a manifest's signature must verify with; empty: unsigned manifests count.
  void setReleaseKeys(std::vector<update::PublicKey> keys) EXCLUDES(mu_);
  // Checks a downloaded launcher bundle; the bundle's path is appended. Empty: no check.
  void setBundleVerifier(std::vector<std::string> verifier) EXCLUDES(mu_);

  // The absolute path of the game program in the current install folder, or the
  // error kNoExecutable (see findGameExecutable).
  base::Result<std::string> localExecutable() const EXCLUDES(mu_);

  // The download limit in force, in bytes per second; 0: none.
  std::int64_t downloadLimit() const { return limiter_->rate(); }
  // Why the settings file's download limit limits nothing, naming the value; empty when
  // it was readable or an option set the limit for this run. The window shows it as the
  // start-up error (unless another one wins), the terminal as a hint.
  const std::string& unreadableLimit() const { return unreadableLimit_; }

  // The options this run started with; they do not change.
  const options& startOptions() const { return opts_; }
  // The settings file, and its folder, which also holds the client log file and
  // the launcher error file.
  const std::string& configPath() const { return configPath_; }
  std::string configDir() const;

 private:
  friend std::unique_ptr<App> newApp(std::vector<std::string> args, std::string executable,
                                     const std::string& userConfigDir, options opts);
  friend class AppTestPeer;
  App();

  // The operation protocol, shared by the client installation, the folder choice
  // and the launcher's self-update. beginLocked starts an operation (refused while
  // one runs or the game runs) and returns its context; every successful
  // beginLocked is matched by exactly one finish, except the launcher update that
  // hands over to the updater: its operation ends with the process.
  base::Result<base::Context> beginLocked(OperationKind kind) REQUIRES(mu_);
  // Downloads into `fd`, the file `target` that the operation created.
  base::Error downloadArtifact(const base::Context& opCtx, int fd, const std::string& target, std::int64_t limit,
                               const update::Artifact& artifact, update::Resume* resume = nullptr) EXCLUDES(mu_);
  // Ends the cancellable part: a cancellation that came first is returned, and
  // from then on Cancel has no effect.
  base::Error commitPhase(const base::Context& opCtx) EXCLUDES(mu_);
  void finish(const base::Error& err, const std::string& successMessage) EXCLUDES(mu_);
  // Writes the install folder into the settings file, unless an install-folder
  // option serves this run.
  base::Error persistDirectory(const std::string& folder) EXCLUDES(settingsMu_, mu_);
  // Writes `next` as the settings file; the caller commits it to config_ on success.
  base::Error writeSettings(const launcherConfig& next) REQUIRES(settingsMu_) EXCLUDES(mu_);

  // An operation or the game runs, or one of them is being started: nothing else may begin.
  bool actionOrGameLocked() const REQUIRES(mu_);
  // Starts a check of the current source. The source's previous client goes to
  // `retired`, for the caller to close once the lock is released.
  base::Error checkUpdatesLocked(std::shared_ptr<update::HttpClient>& retired) REQUIRES(mu_);
  void evaluateReleasesLocked() REQUIRES(mu_);

  // What an install folder holds, as far as the state shows it.
  struct LocalClient {
    std::string folder;
    std::string version;  // empty: no installation
    bool canLaunch = false;
  };
  // Reads `folder`; takes no lock, so that the disk is never read under one.
  LocalClient scanLocal(const std::string& folder) const;
  // Takes what scanLocal read into the state, unless the install folder changed meanwhile.
  void applyLocalLocked(const LocalClient& local) REQUIRES(mu_);
  std::string currentInstallDir() const EXCLUDES(mu_);
  // One client operation as its action decided it.
  struct ClientJob {
    std::string folder;
    std::string version;
    update::Artifact artifact;
    // A repair of the installed `version`, which keeps the player's own files; an
    // installed client found intact is left as it is.
    bool repair = false;
    // The artifact's index as the update check fetched it; null: the install fetches it.
    std::shared_ptr<const update::FileIndex> index;
  };
  // `warn` hears of what went wrong without undoing the installation. With `later`,
  // the old client and the archive are left to it (see installClientRelease). `ready`,
  // when given, receives the status message for success: kClientReady, followed by
  // what a delta update fetched or why it gave way to the whole archive (for a repair
  // found intact, only that).
  base::Error installClient(const base::Context& opCtx, const ClientJob& job, const update::WarningFunc& warn = {},
                            ClientCleanup* later = nullptr, std::string* ready = nullptr) EXCLUDES(mu_);
  // Runs the client operation that beginLocked started on a task of its own
  // (InstallClient, RepairClient), up to its finish.
  void startClientTask(const base::Context& opCtx, ClientJob job) EXCLUDES(mu_);
  // RepairClient would start now (see Details::RepairAvailable).
  bool repairAvailableLocked() const REQUIRES(mu_);
  // `verifier` checks the unpacked bundle; `commandLine` goes to the restarted launcher.
  base::Error prepareSelfUpdate(const base::Context& opCtx, const update::Artifact& artifact,
                                const std::vector<std::string>& verifier, const std::vector<std::string>& commandLine)
      EXCLUDES(mu_);
  // A started game and the log file it writes to.
  struct StartedGame {
    pid_t pid = 0;
    base::UniqueFd log;
    std::string logPath;
  };
  // Starts the game installed in `folder` with its output in a fresh client log file.
  base::Result<StartedGame> startClientGame(const std::string& folder, bool lan) const;
  void watchGame(pid_t pid, base::UniqueFd log, std::string logPath) EXCLUDES(mu_);
  // Creates the configuration folder (0755) with its parents.
  base::Error makeConfigDir() const;

  // Held by an install task until it has removed what the update replaced, so the
  // next installation waits for that instead of finding the install lock taken.
  base::Mutex cleanupMu_ ACQUIRED_BEFORE(settingsMu_, mu_);
  // Held by each settings write from the copy of config_ it starts from to the commit
  // of what it wrote: writes land in the file in the order they take effect, and
  // config_, which changes only under both locks, always matches the file's last save.
  base::Mutex settingsMu_ ACQUIRED_BEFORE(mu_);
  mutable base::Mutex mu_;
  // Runs in each settings write once the new file is durable, before it replaces the
  // old one; tests hold a write there.
  std::function<void()> settingsWriteHook_ GUARDED_BY(settingsMu_);

  State state_ GUARDED_BY(mu_);
  // What the last accepted manifest offers to download, for the figures beside the state.
  struct ClientOffer {
    std::int64_t archiveBytes = -1;
    // Only the changed files, as judged for this install folder holding this version.
    std::optional<std::uint64_t> deltaBytes;
    std::string folder;
    std::string installedVersion;
    // The published client's index as the check fetched it, for the install to use.
    std::shared_ptr<const update::FileIndex> index;
  };
  ClientOffer offer_ GUARDED_BY(mu_);
  launcherConfig config_ GUARDED_BY(mu_);  // after newApp changed only with settingsMu_ held as well
  update::Manifest manifest_ GUARDED_BY(mu_);
  base::Context ctx_ GUARDED_BY(mu_) = base::Context::background();
  base::CancelFunc cancel_ GUARDED_BY(mu_);       // the running operation; may be empty
  base::CancelFunc checkCancel_ GUARDED_BY(mu_);  // the running update check; may be empty
  bool repairing_ GUARDED_BY(mu_) = false;        // the running client operation is a repair
  // Begun under the lock and finished outside it, not yet in the state: the game being
  // started, the network settings being written. Each counts as running for whatever
  // would be refused while an operation or the game runs.
  bool launching_ GUARDED_BY(mu_) = false;
  bool savingNetwork_ GUARDED_BY(mu_) = false;
  std::uint64_t checkGeneration_ GUARDED_BY(mu_) = 0;
  // The update source's client; every check replaces it, downloads use the last one.
  std::shared_ptr<update::HttpClient> http_ GUARDED_BY(mu_);
  DirectoryPicker chooseDirectory_ GUARDED_BY(mu_);
  std::function<void()> quit_ GUARDED_BY(mu_);
  OperationEnded operationEnded_ GUARDED_BY(mu_);
  std::vector<std::string> commandLine_ GUARDED_BY(mu_);
  // Every root context made so far, cancelled together on destruction.
  std::vector<base::CancelFunc> rootCancels_ GUARDED_BY(mu_);
  std::chrono::milliseconds manifestDeadline_ GUARDED_BY(mu_) = kManifestDeadline;
  std::vector<update::PublicKey> releaseKeys_ GUARDED_BY(mu_) = builtInReleaseKeys();
  std::vector<std::string> bundleVerifier_ GUARDED_BY(mu_) = defaultBundleVerifier();

  // Fixed once newApp returns; read without the lock.
  options opts_;
  std::vector<std::string> args_;
  std::string configPath_;
  std::string executable_;
  std::string internetManifestURL_;
  std::string startupError_;
  std::string unreadableLimit_;
  // The download budget every client of the App draws from: one rate for all its
  // transfers, changed in place by SetDownloadLimit so running downloads follow.
  const std::shared_ptr<update::RateLimiter> limiter_ = std::make_shared<update::RateLimiter>();
  const update::SourceOptions sourceOptions_{.limiter = limiter_};
  // Ends only when the App is destroyed: what must stop with the App, however the
  // window's context fares (the game watcher), derives from it.
  base::Context lifetime_ = base::Context::background();

  // The owner of every background task (update check, install, launcher update,
  // game watcher). Declared last, so that it is destroyed first should the
  // destructor ever not have joined it.
  TaskGroup tasks_;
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
