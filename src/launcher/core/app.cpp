#include "launcher/core/app.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/text.h"
#include "build_config.h"
#include "launcher/core/file_io.h"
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

bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Shows the report a failed self-update left and removes it, so it appears once.
// A file that is not a regular file is left alone: it is not a report.
std::string takeLauncherErrorReport(const std::string& path) {
  auto report = readSmallFile(path, {kLauncherErrorShowLimit, false});
  if (!report) return {};
  ::unlink(path.c_str());
  std::string text = kLauncherErrorIntro + report->data;
  if (report->truncated) text += "\n… (gekürzt)";
  return text;
}

}  // namespace

App::App() : ctx(base::Context::background()) {
  auto [root, stop] = base::withCancel(ctx);
  ctx = root;
  lifetime_ = root;
  rootCancels_.push_back(stop);
}

App::~App() {
  {
    std::lock_guard lock(mu);
    for (const auto& stop : rootCancels_) stop();
    if (cancel) cancel();
    if (checkCancel) checkCancel();
  }
  tasks.wait();
}

void App::setRootContext(const base::Context& parent) {
  std::lock_guard lock(mu);
  auto [root, stop] = base::withCancel(parent);
  ctx = root;
  rootCancels_.push_back(stop);
}

std::string App::configDir() const {
  return parentDir(configPath);
}

State App::GetState() {
  std::lock_guard lock(mu);
  State copy = state;
  if (copy.Error.empty()) copy.Error = startupError;
  return copy;
}

void App::refreshLocalLocked() {
  state.ClientVersion.clear();
  if (update::HasInstallation(state.InstallDir)) state.ClientVersion = update::InstalledVersion(state.InstallDir);
  state.CanLaunch = localExecutable().has_value();
}

base::Result<std::string> App::localExecutable() const {
  const std::string& dir = state.InstallDir;
  std::vector<std::string> candidates;
  if (!opts.clientExecutable.empty()) candidates.push_back(opts.clientExecutable);
  if (auto marker = readSmallFile(joinPath(dir, update::kExecutableMarker), {kMarkerReadLimit})) {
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

std::unique_ptr<App> newApp(std::vector<std::string> args, std::string executable, const std::string& userConfigDir,
                            options opts) {
  std::unique_ptr<App> app(new App());
  // Where the settings live, and the App's fixed inputs.
  const std::string configDir = joinPath(userConfigDir, kConfigFolderName);
  app->configPath = joinPath(configDir, kConfigFileName);
  app->args = std::move(args);
  app->executable = std::move(executable);

  // The state starts empty but for what never changes.
  State& st = app->state;
  st.LauncherVersion = build::kLauncherVersion;
  st.Platform = build::kPlatformKey;
  st.Message = kStartMessage;

  // The settings file; its error is shown, and kept until the install folder is settled.
  launcherConfig cfg;
  std::string pending;
  if (auto loaded = loadConfig(app->configPath)) {
    cfg = *loaded;
  } else {
    pending = loaded.error().text();
    st.Error = pending;
  }

  // The launcher folder, and the presets shipped beside the launcher.
  const std::string launcherDir = parentDir(app->executable);
  const launcherConfig seed = networkSeed(app->executable);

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
  app->internetManifestURL = opts.manifestURL;
  if (app->internetManifestURL.empty()) app->internetManifestURL = build::kDefaultManifestURL;
  if (cfg.NetworkMode == "lan" && opts.manifestExplicit) app->internetManifestURL = build::kDefaultManifestURL;

  // The effective manifest URL. An explicit LAN URL serves this run only.
  st.NetworkMode = cfg.NetworkMode;
  st.LANManifestURL = cfg.LANManifestURL;
  std::string effective;
  if (cfg.NetworkMode == "lan") {
    effective = opts.manifestExplicit ? opts.manifestURL : cfg.LANManifestURL;
  } else {
    effective = app->internetManifestURL;
  }
  opts.manifestURL = effective;
  st.ManifestURL = effective;
  // Downloads only ever use the client of the update source, LAN rules included.
  // Every check replaces it; an address no client can be built for fails every
  // check, so nothing is ever downloaded with the plain client kept then.
  auto source = update::SourceClient(effective, cfg.NetworkMode == "lan");
  app->http = source ? *source : update::NewHttpClient(update::kClientTimeout);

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
  app->config = cfg;
  app->opts = std::move(opts);

  // Nobody else can see the App yet, so the lock is not needed here.
  st.InstallDir = installDir;
  app->refreshLocalLocked();

  if (std::string report = takeLauncherErrorReport(joinPath(configDir, kLauncherErrorFileName)); !report.empty()) {
    st.Error = report;
  }
  app->startupError = st.Error;
  return app;
}

}  // namespace launcher
