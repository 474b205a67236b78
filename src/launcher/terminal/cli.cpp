#include "launcher/terminal/cli.h"

#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>

#include "base/sizes.h"
#include "build_config.h"
#include "launcher/core/app.h"
#include "launcher/core/paths.h"
#include "launcher/core/update_run.h"
#include "launcher/terminal/banner.h"
#include "launcher/terminal/install_dir_prompt.h"
#include "launcher/terminal/interrupt.h"
#include "launcher/terminal/line_reader.h"
#include "launcher/terminal/progress.h"
#include "update/install.h"
#include "update/publication.h"
#include "update/verify.h"

namespace launcher {
namespace {

// The run on the console: one line per stage, the download as a progress bar.
class TerminalView : public UpdateRunView {
 public:
  TerminalView(std::ostream& out, bool terminal) : out_(out), terminal_(terminal) {}

  void sourceUnreachable(const base::Error& err) override {
    std::cerr << "Updatequelle nicht erreichbar: " << err.text() << ". Starte lokale Installation.\n" << std::flush;
  }
  void launcherUpdate(std::string_view version, bool checkOnly) override {
    if (checkOnly) {
      out_ << "Launcher-Update verfügbar: " << version << "\n" << std::flush;
    } else {
      out_ << "Launcher-Updates bitte in der grafischen Oberfläche installieren.\n" << std::flush;
    }
  }
  void clientUpdate(std::string_view installed, std::string_view published) override {
    out_ << "Client-Update: " << installed << " -> " << published << "\n" << std::flush;
  }
  void clientCurrent(std::string_view installed) override {
    out_ << "Client ist aktuell: " << installed << "\n" << std::flush;
  }
  void downloadResumed(std::int64_t kept, std::int64_t total) override {
    out_ << "Download wird fortgesetzt: " << formatBytes(kept) << " von " << formatBytes(total) << " sind schon da.\n"
         << std::flush;
  }
  void downloadStarted(const std::string& label) override { bar_.emplace(out_, label, terminal_); }
  void downloadProgress(std::int64_t written, std::int64_t total) override { bar_->update(written, total); }
  void downloadEnded() override {
    bar_->finish();
    bar_.reset();
  }
  void deltaPlanned(const update::DeltaSummary& summary) override {
    out_ << deltaPlanText(summary) << "\n" << std::flush;
  }
  // Only where a delta update was possible: a first install, or a release without an
  // index, simply downloads the archive, as it always did.
  void wholeArchive(const std::string& reason, bool tried) override {
    if (tried) out_ << wholeArchiveText(reason) << "\n" << std::flush;
  }
  void repairStarted(std::string_view version) override {
    out_ << "Reparatur: Client " << version << " wird geprüft ...\n" << std::flush;
  }
  void checkStarted() override { bar_.emplace(out_, "Dateien prüfen", terminal_); }
  void checkProgress(std::int64_t checked, std::int64_t total) override { bar_->update(checked, total); }
  void checkEnded() override {
    bar_->finish();
    bar_.reset();
  }
  void repairPlanned(const update::DeltaSummary& summary) override {
    out_ << repairPlanText(summary) << "\n" << std::flush;
  }
  void intact(const update::DeltaSummary& summary) override { out_ << intactText(summary) << "\n" << std::flush; }
  void clientRepaired() override { out_ << kClientRepaired << "\n" << std::flush; }
  void unpacking() override { out_ << "Client wird entpackt ...\n" << std::flush; }
  void assembled() override { out_ << "Neuer Client wird eingesetzt ...\n" << std::flush; }
  void warning(const base::Error& w) override { std::cerr << "Warnung: " << w.text() << "\n" << std::flush; }
  void clientUpdated() override { out_ << "Client wurde aktualisiert.\n" << std::flush; }
  void starting() override { out_ << "Client wird gestartet ...\n" << std::flush; }

 private:
  std::ostream& out_;
  bool terminal_;
  std::optional<progressBar> bar_;
};

// What every terminal run begins with: the banner, the launcher's state and the
// install folder, asked for only where the run is interactive.
struct TerminalStart {
  std::unique_ptr<App> app;
  State started;
  std::string installDir;
};

// `downloads`: the run may download, so a download limit in force is worth a line.
base::Result<TerminalStart> startTerminal(std::ostream& out, bool terminal, const options& opts,
                                          const std::vector<std::string>& rest, bool interactive, bool downloads) {
  // Every size this run prints, its own lines and the engine's texts alike, in the
  // progress display's decimal units.
  base::setSizeUnits(base::SizeUnits::decimal);
  printBanner(out, build::kLauncherVersion, build::kPlatformKey);
  out << std::flush;

  auto executable = launcherExecutable();
  if (!executable) return base::fail(executable.error());
  auto configRoot = userConfigDir();
  if (!configRoot) return base::fail(configRoot.error());
  const std::string launcherDir = parentDir(*executable);

  TerminalStart start;
  start.app = newApp(rest, *executable, *configRoot, opts);
  (void)sweepTemporarySettings(start.app->configPath());
  start.started = start.app->GetState();

  LineReader input(STDIN_FILENO);
  installDirResolver resolver{.proposedDir = start.started.InstallDir,
                              .optionDir = opts.installDir,
                              .chooseAgain = opts.chooseInstallDir,
                              .launcherDir = launcherDir,
                              .settingsPath = start.app->configPath(),
                              .interactive = interactive && terminal && isTerminal(STDIN_FILENO),
                              .input = &input,
                              .output = &out};
  auto installDir = resolver.resolve();
  if (!installDir) return base::fail(installDir.error());
  start.installDir = *installDir;
  out << "Client-Ordner: " << start.installDir << "\n";
  if (const auto limit = start.app->downloadLimit(); downloads && limit > 0) {
    out << "Download-Limit: " << downloadLimitText(limit) << "\n";
  }
  out << "\n" << std::flush;
  return start;
}

// At most this many damaged files are named; the rest are counted.
constexpr std::size_t kNamedDamage = 20;

void printDamaged(std::ostream& out, std::string_view heading, const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  out << heading << ":\n";
  for (std::size_t i = 0; i < paths.size() && i < kNamedDamage; ++i) out << "  " << paths[i] << "\n";
  if (paths.size() > kNamedDamage) out << "  … und " << paths.size() - kNamedDamage << " weitere\n";
}

}  // namespace

base::Result<bool> runVerify(const options& opts, const std::vector<std::string>& rest) {
  std::ostream& out = std::cout;
  const bool terminal = isTerminal(STDOUT_FILENO);
  auto start = startTerminal(out, terminal, opts, rest, false, false);
  if (!start) return base::fail(start.error());

  auto [runCtx, cancelRun] = base::withCancel(start->app->rootContext());
  InterruptCancels interrupts(cancelRun);
  progressBar bar(out, "Client wird geprüft", terminal);
  auto resolved = update::ResolveInstallFolder(start->installDir);
  if (!resolved) return base::fail(resolved.error());
  auto report = update::VerifyInstallation(runCtx, *resolved, [&](std::uint64_t done, std::uint64_t total) {
    bar.update(static_cast<std::int64_t>(done), static_cast<std::int64_t>(total));
  });
  bar.finish();
  if (!report) return base::fail(report.error());

  const std::size_t files = report->intact + report->missing.size() + report->changed.size();
  out << "Geprüfte Dateien: " << files << "\n"
      << "  intakt:    " << report->intact << "\n"
      << "  fehlend:   " << report->missing.size() << "\n"
      << "  verändert: " << report->changed.size() << "\n"
      << "Zusätzliche Dateien (nicht verändert): " << report->extra << "\n";
  printDamaged(out, "Fehlende Dateien", report->missing);
  printDamaged(out, "Veränderte Dateien", report->changed);
  out << (report->damaged() ? "Die Installation ist beschädigt.\n" : "Die Installation ist vollständig.\n")
      << std::flush;
  return !report->damaged();
}

base::Error runCLI(const options& opts, const std::vector<std::string>& rest) {
  std::ostream& out = std::cout;
  const bool terminal = isTerminal(STDOUT_FILENO);
  auto start = startTerminal(out, terminal, opts, rest, !opts.checkOnly && !opts.repair, true);
  if (!start) return start.error();
  auto& app = start->app;
  const State& started = start->started;
  const bool lan = started.NetworkMode == "lan";
  const std::string* installDir = &start->installDir;

  // From here on Ctrl-C and SIGTERM end the run through its context, so the temporary
  // archive and the staging folder are removed on the way out.
  auto [runCtx, cancelRun] = base::withCancel(app->rootContext());
  InterruptCancels interrupts(cancelRun);

  TerminalView view(out, terminal);
  return runUpdate(
      runCtx,
      {.manifestURL = started.ManifestURL,
       .lan = lan,
       .trust = {.keys = builtInReleaseKeys(),
                 .publicationRecord = std::filesystem::path(app->configDir()) / update::kPublicationRecordName},
       .installDir = *installDir,
       .gameArgs = gameArguments(rest, lan),
       .clientExecutable = opts.clientExecutable,
       .checkOnly = opts.checkOnly,
       .launch = opts.launch && !opts.repair,
       .repair = opts.repair,
       .maxRate = app->downloadLimit()},
      view);
}

}  // namespace launcher
