#include "launcher/terminal/cli.h"

#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>

#include "base/quote.h"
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
  void clientStarted(std::string_view version, bool repair) override {
    label_ = "Client " + std::string(version);
    repair_ = repair;
    if (repair) out_ << "Reparatur: Client " << version << " wird geprüft ...\n" << std::flush;
  }
  void clientEvent(const update::UpdateEvent& e) override {
    using Kind = update::UpdateEventKind;
    switch (e.kind) {
      case Kind::checking:
        // An update hashes what it reuses without a word; a repair shows it.
        if (!repair_) return;
        show(Display::checking, "Dateien prüfen");
        bar_->update(e.done, e.total);
        return;
      case Kind::planned:
        close();
        // Nothing to fetch for a repair: its verdict follows at once.
        if (repair_ && e.summary.changedFiles == 0) return;
        out_ << (repair_ ? repairPlanText(e.summary) : deltaPlanText(e.summary)) << "\n" << std::flush;
        show(Display::fetching, label_);
        return;
      case Kind::wholeArchive:
        close();
        // Only where a delta update was possible: a first install, or a release without
        // an index, simply downloads the archive, as it always did.
        if (e.tried) out_ << wholeArchiveText(update::fallbackText(e.fallback)) << "\n" << std::flush;
        if (e.midFetch) show(Display::fetching, label_);
        return;
      case Kind::resumed:
        out_ << "Download wird fortgesetzt: " << formatBytes(e.done) << " von " << formatBytes(e.total)
             << " sind schon da.\n"
             << std::flush;
        return;
      case Kind::fetchStarted:
        show(Display::fetching, label_);
        return;
      case Kind::fetching:
        show(Display::fetching, label_);
        bar_->update(e.done, e.total);
        return;
      case Kind::installing:
        close();
        out_ << (e.fromDelta ? "Neuer Client wird eingesetzt ...\n" : "Client wird entpackt ...\n") << std::flush;
        return;
      case Kind::intact:
        close();
        out_ << intactText(e.summary) << "\n" << std::flush;
        return;
    }
  }
  void clientEnded() override { close(); }
  void clientDone(const ClientOutcome& outcome) override {
    switch (outcome.kind) {
      case ClientOutcome::Kind::installed:
        out_ << "Client wurde aktualisiert.\n" << std::flush;
        return;
      case ClientOutcome::Kind::repaired:
        out_ << kClientRepaired << "\n" << std::flush;
        return;
      case ClientOutcome::Kind::intact:
        return;  // said with the check
    }
  }
  void warning(const base::Error& w) override { std::cerr << "Warnung: " << w.text() << "\n" << std::flush; }
  void starting() override { out_ << "Client wird gestartet ...\n" << std::flush; }

 private:
  // What the progress bar shows, if anything.
  enum class Display { none, checking, fetching };

  void show(Display what, const std::string& label) {
    if (display_ == what) return;
    close();
    bar_.emplace(out_, label, terminal_);
    display_ = what;
  }
  void close() {
    if (bar_) bar_->finish();
    bar_.reset();
    display_ = Display::none;
  }

  std::ostream& out_;
  bool terminal_;
  std::optional<progressBar> bar_;
  Display display_ = Display::none;
  std::string label_;
  bool repair_ = false;
};

// What every terminal run begins with: the banner, the launcher's state and the
// install folder, asked for only where the run is interactive.
struct TerminalStart {
  std::unique_ptr<App> app;
  State started;
  std::string installDir;
};

// `downloads`: the run may download, so a download limit in force, or one the settings
// file names but the launcher cannot read, is worth a line.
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
  if (downloads && !start.app->unreadableLimit().empty()) out << "Hinweis: " << start.app->unreadableLimit() << "\n";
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
  if (!report->damaged()) {
    out << "Die Installation ist vollständig.\n" << std::flush;
    return true;
  }
  // The folder option goes into the suggested command only when the player gave one:
  // without it the repair finds its folder the same way this check did.
  std::string repair = "orvn-launcher -cli -repair";
  if (!opts.installDir.empty()) repair += " -install-dir " + base::shellWord(opts.installDir);
  out << "Die Installation ist beschädigt.\n"
      << "Reparieren lässt sie sich mit: " << repair << "\n"
      << std::flush;
  return false;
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
