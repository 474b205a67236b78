#include "launcher/terminal/cli.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <random>

#include "base/files.h"
#include "build_config.h"
#include "launcher/core/app.h"
#include "launcher/core/paths.h"
#include "launcher/terminal/banner.h"
#include "launcher/terminal/install_dir_prompt.h"
#include "launcher/terminal/interrupt.h"
#include "launcher/terminal/line_reader.h"
#include "launcher/terminal/progress.h"
#include "update/download.h"
#include "update/install.h"
#include "update/source.h"
#include "update/version.h"

extern char** environ;

namespace launcher {
namespace {

constexpr auto kManifestDeadline = std::chrono::seconds(15);
constexpr char kDownloadCancelled[] = "Download abgebrochen. Die bisherige Installation bleibt erhalten.";

// Removes a file when the scope ends, however it ends.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  ~RemoveOnExit() { ::unlink(path_.c_str()); }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  std::string path_;
};

struct TemporaryArchive {
  std::string path;
  base::UniqueFd fd;  // the only way the download reaches the file
};

// Creates ".orvn-client-<random>.zip" beside `installDir`, exclusively and
// readable by the owner only, and keeps it open for the download.
base::Result<TemporaryArchive> createTemporaryArchive(const std::string& installDir) {
  const std::string parent = parentDir(installDir);
  std::random_device rd;
  for (int attempt = 0;; ++attempt) {
    const std::uint64_t n = (std::uint64_t{rd()} << 32) | rd();
    const std::string path = joinPath(parent, std::string(update::kClientArchivePrefix) + std::to_string(n) +
                                                  std::string(update::kClientArchiveSuffix));
    base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) return TemporaryArchive{path, std::move(fd)};
    if (errno != EEXIST || attempt == 100) return base::fail(base::pathError("open", path, errno));
  }
}

// Puts right what a killed run left beside the install folder, before anything looks
// at the installation. When another launcher is installing there, that one finishes it.
base::Error recoverInstallFolder(const std::string& installDir) {
  // Where the parent does not exist yet there is nothing to recover, and nothing is created.
  auto resolved = update::ResolveInstallFolder(installDir);
  if (!resolved) return resolved.error();
  struct stat st;
  if (::stat(resolved->parent_path().c_str(), &st) != 0) return {};
  auto lock = update::LockInstallFolder(installDir);
  if (!lock) return {};
  return update::SweepInstallFolder(*lock);
}

std::string relativeTo(const std::string& path, const std::string& folder) {
  return std::filesystem::path(path).lexically_relative(folder).string();
}

base::Error fallback(App& app, const base::Error& fetchErr, const std::string& installDir,
                     const std::vector<std::string>& gameArgs) {
  if (!app.opts.launch || app.opts.checkOnly) return fetchErr;
  {
    std::lock_guard lock(app.mu);
    app.state.InstallDir = installDir;
  }
  auto found = app.localExecutable();
  if (!found) return fetchErr;
  std::cerr << "Updatequelle nicht erreichbar: " << fetchErr.text() << ". Starte lokale Installation.\n"
            << std::flush;
  return launchClient(installDir, relativeTo(*found, installDir), gameArgs);
}

}  // namespace

base::Error runCLI(const options& opts, const std::vector<std::string>& rest) {
  std::ostream& out = std::cout;
  const bool terminal = isTerminal(STDOUT_FILENO);
  printBanner(out, build::kLauncherVersion, build::kPlatformKey);
  out << std::flush;

  auto executable = launcherExecutable();
  if (!executable) return executable.error();
  auto configRoot = userConfigDir();
  if (!configRoot) return configRoot.error();
  const std::string launcherDir = parentDir(*executable);

  auto app = newApp(rest, *executable, *configRoot, opts);
  (void)sweepTemporarySettings(app->configPath);
  const std::string manifestURL = app->opts.manifestURL;
  const State started = app->GetState();
  const bool lan = started.NetworkMode == "lan";

  std::vector<std::string> gameArgs = rest;
  if (lan) gameArgs.insert(gameArgs.end(), {"--server-list-url", "off"});

  LineReader input(STDIN_FILENO);
  installDirResolver resolver{.proposedDir = started.InstallDir,
                              .optionDir = opts.installDir,
                              .chooseAgain = opts.chooseInstallDir,
                              .launcherDir = launcherDir,
                              .settingsPath = app->configPath,
                              .interactive = terminal && isTerminal(STDIN_FILENO) && !opts.checkOnly,
                              .input = &input,
                              .output = &out};
  auto installDir = resolver.resolve();
  if (!installDir) return installDir.error();
  out << "Client-Ordner: " << *installDir << "\n\n" << std::flush;
  if (!opts.checkOnly) {
    if (auto err = recoverInstallFolder(*installDir)) return err;
  }

  // From here on Ctrl-C and SIGTERM end the run through its context, so the temporary
  // archive and the staging folder are removed on the way out.
  auto [runCtx, cancelRun] = base::withCancel(app->ctx);
  InterruptCancels interrupts(cancelRun);

  auto http = update::SourceClient(manifestURL, lan);
  if (!http) return http.error();

  update::Manifest manifest;
  {
    auto [fetchCtx, cancelFetch] = base::withTimeout(runCtx, kManifestDeadline);
    auto fetched = update::FetchManifest(fetchCtx, **http, manifestURL);
    cancelFetch();
    if (auto err = runCtx.err()) return err;
    if (!fetched) return fallback(*app, fetched.error(), *installDir, gameArgs);
    manifest = std::move(*fetched);
  }
  if (lan) {
    if (auto err = update::ValidateSource(manifestURL, manifest)) return err;
  }

  if (!manifest.Launcher.Artifacts.empty()) {
    auto launcherArtifact = manifest.Launcher.ArtifactFor(build::kPlatformKey);
    if (!launcherArtifact) return launcherArtifact.error();
    auto newer = update::IsNewer(manifest.Launcher.Version, build::kLauncherVersion);
    if (!newer) return newer.error();
    if (*newer && opts.checkOnly) {
      out << "Launcher-Update verfügbar: " << manifest.Launcher.Version << "\n" << std::flush;
      return {};
    }
    if (*newer) out << "Launcher-Updates bitte in der grafischen Oberfläche installieren.\n" << std::flush;
  }

  auto client = manifest.Client.ArtifactFor(build::kPlatformKey);
  if (!client) return client.error();
  const std::string installed = update::InstalledVersion(*installDir);
  auto newer = update::IsNewer(manifest.Client.Version, installed);
  if (!newer) return newer.error();
  // A LAN server may also move the client back to an older version.
  if (*newer || (lan && manifest.Client.Version != installed)) {
    out << "Client-Update: " << installed << " -> " << manifest.Client.Version << "\n" << std::flush;
    if (opts.checkOnly) return {};
    if (auto err = updateClient(runCtx, **http, terminal, *installDir, manifest.Client.Version, *client)) {
      return err;
    }
  } else {
    out << "Client ist aktuell: " << installed << "\n" << std::flush;
  }

  if (!opts.launch || opts.checkOnly) return {};
  // A cancellation that came too late to stop the update still keeps the game from starting.
  if (auto err = runCtx.err()) return err;
  const std::string& gameExecutable = opts.clientExecutable.empty() ? client->Executable : opts.clientExecutable;
  out << "Client wird gestartet ...\n" << std::flush;
  return launchClient(*installDir, gameExecutable, gameArgs);
}

base::Error updateClient(const base::Context& ctx, update::HttpClient& http, bool terminal,
                         const std::string& installDir, const std::string& version, const update::Artifact& artifact) {
  if (auto err = checkInstallTarget(installDir)) return err;
  // Held until the swap is done; the kernel lets go of it should we be killed.
  auto lock = update::LockInstallFolder(installDir);
  if (!lock) return lock.error();
  if (auto err = update::SweepInstallFolder(*lock)) return err;
  const std::string target = lock->installDir().string();
  if (artifact.Size > 0) {
    if (auto err = update::CheckFreeSpace(parentDir(target), static_cast<std::uint64_t>(artifact.Size))) return err;
  }
  auto archive = createTemporaryArchive(target);
  if (!archive) return base::Error::wrap("temporäres Client-Archiv erstellen", archive.error());
  RemoveOnExit removeArchive(archive->path);

  auto err = download(ctx, http, terminal, archive->fd.get(), archive->path, kClientDownloadLimit,
                      "Client " + version, artifact);
  if (!err) err = archive->fd.close(archive->path);
  if (!err) {
    std::cout << "Client wird entpackt ...\n" << std::flush;
    err = update::InstallClientWithExecutable(ctx, archive->path, target, version, artifact.Executable,
                                              [](const base::Error& warning) {
                                                std::cerr << "Warnung: " << warning.text() << "\n" << std::flush;
                                              });
  }
  if (err && base::isCancelled(err)) return base::Error::withCause(kDownloadCancelled, err);
  if (err) return err;
  std::cout << "Client wurde aktualisiert.\n" << std::flush;
  return {};
}

base::Error download(const base::Context& ctx, update::HttpClient& http, bool terminal, int fd,
                     const std::string& dest, std::int64_t limit, const std::string& label,
                     const update::Artifact& artifact) {
  progressBar bar(std::cout, label, terminal);
  auto err = update::DownloadTo(
      ctx, http, fd, dest, limit, [&bar](std::int64_t written, std::int64_t total) { bar.update(written, total); },
      artifact);
  bar.finish();
  return err;
}

base::Error launchClient(const std::string& installDir, std::string_view executable,
                         const std::vector<std::string>& gameArgs) {
  auto program = update::ExecutablePath(installDir, executable);
  if (!program) return program.error();

  std::vector<std::string> argvStrings;
  argvStrings.reserve(gameArgs.size() + 1);
  argvStrings.push_back(program->string());
  argvStrings.insert(argvStrings.end(), gameArgs.begin(), gameArgs.end());
  std::vector<char*> argv;
  for (auto& s : argvStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, installDir.c_str());
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return base::Error::wrap("Client starten", base::pathError("start", *program, rc));
  // The game runs on in the same console after the launcher has ended; nothing
  // waits for it, and once the launcher exits it is no one's child to reap.
  return {};
}

}  // namespace launcher
