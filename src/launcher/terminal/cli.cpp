#include "launcher/terminal/cli.h"

#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <optional>

#include "build_config.h"
#include "launcher/core/app.h"
#include "launcher/core/paths.h"
#include "launcher/core/update_run.h"
#include "launcher/terminal/banner.h"
#include "launcher/terminal/install_dir_prompt.h"
#include "launcher/terminal/interrupt.h"
#include "launcher/terminal/line_reader.h"
#include "launcher/terminal/progress.h"
#include "update/publication.h"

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
    out_ << "Download wird fortgesetzt: " << update::formatSize(static_cast<std::uint64_t>(kept)) << " von "
         << update::formatSize(static_cast<std::uint64_t>(total)) << " sind schon da.\n"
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
  void wholeArchive(const std::string& reason, bool /*tried*/) override {
    out_ << wholeArchiveText(reason) << "\n" << std::flush;
  }
  void repairStarted(std::string_view installed, std::string_view published) override {
    if (installed == published) {
      out_ << "Reparatur: Client " << installed << " wird geprüft ...\n" << std::flush;
    } else {
      out_ << "Reparatur: Client " << installed << " wird nicht mehr angeboten, stattdessen wird " << published
           << " installiert.\n"
           << std::flush;
    }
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
  void clientRepaired(bool sameVersion, std::string_view version) override {
    if (sameVersion) {
      out_ << kClientRepaired << "\n" << std::flush;
    } else {
      out_ << "Client wurde repariert und auf " << version << " aktualisiert.\n" << std::flush;
    }
  }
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
  (void)sweepTemporarySettings(app->configPath());
  const State started = app->GetState();
  const bool lan = started.NetworkMode == "lan";

  LineReader input(STDIN_FILENO);
  installDirResolver resolver{.proposedDir = started.InstallDir,
                              .optionDir = opts.installDir,
                              .chooseAgain = opts.chooseInstallDir,
                              .launcherDir = launcherDir,
                              .settingsPath = app->configPath(),
                              .interactive = terminal && isTerminal(STDIN_FILENO) && !opts.checkOnly && !opts.repair,
                              .input = &input,
                              .output = &out};
  auto installDir = resolver.resolve();
  if (!installDir) return installDir.error();
  out << "Client-Ordner: " << *installDir << "\n";
  if (const auto limit = app->downloadLimit(); limit > 0) out << "Download-Limit: " << downloadLimitText(limit) << "\n";
  out << "\n" << std::flush;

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
