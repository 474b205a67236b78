#include "launcher/core/app.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/files.h"
#include "base/text.h"
#include "build_config.h"
#include "launcher/core/paths.h"
#include "update/install.h"
#include "update/source.h"

namespace launcher {

namespace {

// Fixed places of the game program inside an installation, tried after the
// option and the executable marker.
constexpr std::string_view kBundleFolder = "OrvaneGame.app/Contents/MacOS";
constexpr std::string_view kFixedExecutables[] = {"OrvaneGame.app/Contents/MacOS/Orvane",
                                                  "OrvaneGame.app/Contents/MacOS/OrvaneGame"};
// The marker holds one relative path; anything longer is not a marker we wrote.
constexpr std::size_t kMarkerReadLimit = 64 * 1024;

// The space free to this user on the file system that holds `folder`, or that would
// hold it once created (its nearest existing parent); -1 when that cannot be told.
std::int64_t freeBytesAt(const std::string& folder) {
  if (folder.empty()) return -1;
  std::filesystem::path at = std::filesystem::path(folder).lexically_normal();
  for (;;) {
    struct statvfs vs {};
    if (::statvfs(at.c_str(), &vs) == 0) {
      return static_cast<std::int64_t>(static_cast<std::uint64_t>(vs.f_bavail) * vs.f_frsize);
    }
    if (errno != ENOENT && errno != ENOTDIR) return -1;
    std::filesystem::path up = at.parent_path();
    if (up.empty() || up == at) return -1;
    at = std::move(up);
  }
}

bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Shows the report a failed self-update left and removes it, so it appears once.
// A file that is not a regular file is left alone: it is not a report.
std::string takeLauncherErrorReport(const std::string& path) {
  auto report = base::readFileText(path, {kLauncherErrorShowLimit, false});
  if (!report) return {};
  ::unlink(path.c_str());
  std::string text = kLauncherErrorIntro + report->data;
  if (report->truncated) text += "\n… (gekürzt)";
  return text;
}

}  // namespace

base::Result<std::string> findGameExecutable(const std::string& dir, const std::string& option) {
  std::vector<std::string> candidates;
  if (!option.empty()) candidates.push_back(option);
  if (auto marker = base::readFileText(joinPath(dir, update::kExecutableMarker), {kMarkerReadLimit})) {
    candidates.emplace_back(base::trim(marker->data, base::kUnicodeSpace));
  }
  candidates.insert(candidates.end(), std::begin(kFixedExecutables), std::end(kFixedExecutables));
  std::error_code ec;
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator it(joinPath(dir, kBundleFolder), ec), end; !ec && it != end;
       it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::ranges::sort(names);  // byte-wise: std::string compares as unsigned bytes
  for (const auto& name : names) candidates.push_back(std::string(kBundleFolder) + "/" + name);

  for (const auto& candidate : candidates) {
    auto path = update::ExecutablePath(dir, candidate);
    if (path && isRegularFile(path->string())) return path->string();
  }
  return base::fail(base::Error(kNoExecutable));
}

App::App() {
  auto [root, stop] = base::withCancel(base::Context::background());
  lifetime_ = root;
  base::MutexLock lock(mu_);
  ctx_ = root;
  rootCancels_.push_back(stop);
}

App::~App() {
  {
    base::MutexLock lock(mu_);
    for (const auto& stop : rootCancels_) stop();
    if (cancel_) cancel_();
    if (checkCancel_) checkCancel_();
  }
  tasks_.wait();
}

void App::setRootContext(const base::Context& parent) {
  base::MutexLock lock(mu_);
  auto [root, stop] = base::withCancel(parent);
  ctx_ = root;
  rootCancels_.push_back(stop);
}

base::Context App::rootContext() const {
  base::MutexLock lock(mu_);
  return ctx_;
}

void App::setWindowHooks(std::function<void()> quit, DirectoryPicker chooseDirectory, OperationEnded operationEnded) {
  base::MutexLock lock(mu_);
  quit_ = std::move(quit);
  chooseDirectory_ = std::move(chooseDirectory);
  operationEnded_ = std::move(operationEnded);
}

void App::setCommandLine(std::vector<std::string> commandLine) {
  base::MutexLock lock(mu_);
  commandLine_ = std::move(commandLine);
}

void App::setManifestDeadline(std::chrono::milliseconds deadline) {
  base::MutexLock lock(mu_);
  manifestDeadline_ = deadline;
}

void App::setReleaseKeys(std::vector<update::PublicKey> keys) {
  base::MutexLock lock(mu_);
  releaseKeys_ = std::move(keys);
}

void App::setBundleVerifier(std::vector<std::string> verifier) {
  base::MutexLock lock(mu_);
  bundleVerifier_ = std::move(verifier);
}

std::string App::configDir() const {
  return parentDir(configPath_);
}

State App::GetState() {
  base::MutexLock lock(mu_);
  State copy = state_;
  if (copy.Error.empty()) copy.Error = startupError_;
  return copy;
}

Details App::GetDetails() {
  Details d;
  std::string folder;
  {
    base::MutexLock lock(mu_);
    folder = state_.InstallDir;
    d.RepairAvailable = repairAvailableLocked();
    d.Repairing = repairing_;
    d.DownloadLimit = limiter_->rate();
    d.ArchiveBytes = d.DownloadBytes = offer_.archiveBytes;
    // A judgement made for another folder or another installed version no longer holds.
    if (offer_.deltaBytes && offer_.folder == folder && offer_.installedVersion == state_.ClientVersion) {
      d.DownloadBytes = static_cast<std::int64_t>(*offer_.deltaBytes);
      d.DownloadIsDelta = true;
    }
  }
  d.FreeBytes = freeBytesAt(folder);
  return d;
}

App::LocalClient App::scanLocal(const std::string& folder) const {
  LocalClient local{.folder = folder};
  if (update::HasInstallation(folder)) local.version = update::InstalledVersion(folder);
  local.canLaunch = findGameExecutable(folder, opts_.clientExecutable).has_value();
  return local;
}

void App::applyLocalLocked(const LocalClient& local) {
  // Whoever changed the folder reads the new one.
  if (local.folder != state_.InstallDir) return;
  state_.ClientVersion = local.version;
  state_.CanLaunch = local.canLaunch;
}

std::string App::currentInstallDir() const {
  base::MutexLock lock(mu_);
  return state_.InstallDir;
}

bool App::actionOrGameLocked() const {
  return state_.Busy != OperationKind::None || state_.GameRunning || launching_ || savingNetwork_;
}

base::Result<std::string> App::localExecutable() const {
  return findGameExecutable(currentInstallDir(), opts_.clientExecutable);
}

std::unique_ptr<App> newApp(std::vector<std::string> args, std::string executable, const std::string& userConfigDir,
                            options opts) {
  std::unique_ptr<App> app(new App());
  // Where the settings live, and the App's fixed inputs.
  const std::string configDir = joinPath(userConfigDir, kConfigFolderName);
  app->configPath_ = joinPath(configDir, kConfigFileName);
  app->args_ = std::move(args);
  app->executable_ = std::move(executable);

  // Nobody else can see the App yet; the lock is taken for form's sake.
  base::MutexLock lock(app->mu_);
  // The state starts empty but for what never changes.
  State& st = app->state_;
  st.LauncherVersion = build::kLauncherVersion;
  st.Platform = build::kPlatformKey;
  st.Message = kStartMessage;

  // The settings file; its error is shown, and kept until the install folder is settled.
  launcherConfig cfg;
  std::string pending;
  if (auto loaded = loadConfig(app->configPath_)) {
    cfg = *loaded;
  } else {
    pending = loaded.error().text();
    st.Error = pending;
  }

  // The launcher folder, and the presets shipped beside the launcher.
  const std::string launcherDir = parentDir(app->executable_);
  const launcherConfig seed = networkSeed(app->executable_);

  // Network settings, from the most specific source down to the defaults.
  if (cfg.NetworkMode.empty()) cfg.NetworkMode = seed.NetworkMode;
  if (cfg.LANManifestURL.empty()) cfg.LANManifestURL = seed.LANManifestURL;
  if (cfg.LANManifestURL.empty()) cfg.LANManifestURL = build::kDefaultLANManifestURL;
  if (cfg.NetworkMode.empty()) cfg.NetworkMode = "internet";
  if (!opts.networkMode.empty()) cfg.NetworkMode = opts.networkMode;
  if (cfg.NetworkMode != "internet" && cfg.NetworkMode != "lan") {
    st.Error = kUnknownNetworkMode;
    cfg.NetworkMode = "lan";
  }

  // In LAN mode an explicit URL names the LAN server for this run, so it must
  // not become the internet address as well.
  app->internetManifestURL_ = opts.manifestURL;
  if (app->internetManifestURL_.empty()) app->internetManifestURL_ = build::kDefaultManifestURL;
  if (cfg.NetworkMode == "lan" && opts.manifestExplicit) app->internetManifestURL_ = build::kDefaultManifestURL;

  // The effective manifest URL. An explicit LAN URL serves this run only.
  st.NetworkMode = cfg.NetworkMode;
  st.LANManifestURL = cfg.LANManifestURL;
  std::string effective;
  if (cfg.NetworkMode == "lan") {
    effective = opts.manifestExplicit ? opts.manifestURL : cfg.LANManifestURL;
  } else {
    effective = app->internetManifestURL_;
  }
  st.ManifestURL = effective;
  // Downloads only ever use the client of the update source, LAN rules included.
  // Every check replaces it; an address no client can be built for fails every
  // check, so nothing is ever downloaded with the plain client kept then.
  auto source = update::SourceClient(effective, cfg.NetworkMode == "lan", app->sourceOptions_);
  app->http_ = source ? *source : update::NewHttpClient(update::kClientTimeout);

  // The install folder.
  std::string installDir = cfg.InstallDir;
  if (installDir.empty()) {
    // Older launchers kept the settings beside themselves; only the folder matters.
    if (auto legacy = loadConfig(joinPath(launcherDir, kConfigFileName)); legacy && !legacy->InstallDir.empty()) {
      if (auto normalized = normalizePath(legacy->InstallDir, launcherDir)) installDir = *normalized;
    }
  }
  const std::string persisted = installDir;
  const bool optionGiven = !opts.installDir.empty();
  if (optionGiven) {
    auto normalized = normalizePath(opts.installDir, launcherDir);
    installDir = normalized.value_or("");
    pending = normalized ? std::string() : normalized.error().text();
  }
  if (installDir.empty()) {
    const std::string besideLauncher = joinPath(launcherDir, "client");
    installDir = update::HasInstallation(besideLauncher) ? besideLauncher : joinPath(configDir, "client");
  }
  if (!pending.empty()) st.Error = pending;

  // An install-folder option serves this run and is never written back.
  cfg.InstallDir = optionGiven ? persisted : installDir;
  app->config_ = cfg;
  app->opts_ = std::move(opts);

  st.InstallDir = installDir;
  app->applyLocalLocked(app->scanLocal(installDir));

  // The download limit: the option for this run, else the settings file's. One that
  // cannot be read limits nothing and says so, without spoiling the other settings.
  std::int64_t rate = app->opts_.maxRate;
  if (rate < 0) {
    auto stored = parseByteRate(cfg.MaxRate);
    if (!stored) {
      app->unreadableLimit_ = "Konfiguration " + app->configPath_ + ", \"max_rate\": " + stored.error().text() +
                              "; es gilt kein Download-Limit.";
      if (st.Error.empty()) st.Error = app->unreadableLimit_;
    }
    rate = stored.value_or(0);
  }
  app->limiter_->setRate(rate);

  if (std::string report = takeLauncherErrorReport(joinPath(configDir, kLauncherErrorFileName)); !report.empty()) {
    st.Error = report;
  }
  app->startupError_ = st.Error;
  return app;
}

}  // namespace launcher
