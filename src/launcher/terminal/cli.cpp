#include "launcher/terminal/cli.h"

#include <unistd.h>

#include <filesystem>
#include <iostream>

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

namespace launcher {
namespace {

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

  const std::vector<std::string> gameArgs = gameArguments(rest, lan);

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

  auto fetched = fetchReleaseManifest(runCtx, **http, manifestURL, app->releaseKeys);
  if (auto err = runCtx.err()) return err;
  if (!fetched) return fallback(*app, fetched.error(), *installDir, gameArgs);
  const update::Manifest manifest = std::move(*fetched);
  if (auto err = vetReleaseManifest(manifestURL, manifest, lan)) return err;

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
  // Whether the old client still starts is not this mode's question: it installs
  // what is newer or, from a LAN server, what differs.
  auto decision = decideClient(manifest.Client.Version, installed, /*canLaunch=*/true, lan);
  // Declared before the game starts, so the old client is removed once it runs.
  ClientCleanup cleanup;
  if (!decision) return decision.error();
  if (decision->Update) {
    out << "Client-Update: " << installed << " -> " << manifest.Client.Version << "\n" << std::flush;
    if (opts.checkOnly) return {};
    if (auto err = updateClient(runCtx, **http, terminal, *installDir, manifest.Client.Version, *client, cleanup)) {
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
                         const std::string& installDir, const std::string& version, const update::Artifact& artifact,
                         ClientCleanup& later) {
  auto err = installClientRelease(
      ctx, installDir, version, artifact,
      [&](int fd, const std::string& archive) {
        return download(ctx, http, terminal, fd, archive, kClientDownloadLimit, "Client " + version, artifact);
      },
      [] {
        std::cout << "Client wird entpackt ...\n" << std::flush;
        return base::Error();
      },
      [](const base::Error& warning) { std::cerr << "Warnung: " << warning.text() << "\n" << std::flush; }, &later);
  if (err && base::isCancelled(err)) return base::Error::withCause(kCancelledMessage, err);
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

  auto pid = startGame({.program = program->string(), .args = gameArgs, .workDir = installDir});
  if (!pid) return base::Error::wrap("Client starten", pid.error());
  // The game runs on in the same console after the launcher has ended; nothing
  // waits for it, and once the launcher exits it is no one's child to reap.
  return {};
}

}  // namespace launcher
