#include "launcher/desktop/desktop.h"

#include <cstdio>
#include <filesystem>

#include "base/app_folder.h"
#include "launcher/core/app.h"
#include "launcher/core/bundle_folder.h"
#include "launcher/core/config.h"
#include "launcher/core/paths.h"
#include "launcher/desktop/desktop_entry.h"
#include "launcher/desktop/page_files.h"
#include "launcher/desktop/toolkit.h"

namespace launcher {

namespace {

// The bundle folder an executable runs from, whatever its name.
std::string runningBundle(const std::string& executable) {
  return base::app_folder::folderOfProgram(executable);
}

}  // namespace

base::Error runDesktop(const options& opts, const std::vector<std::string>& rest,
                       const std::vector<std::string>& commandLine, HandOver& handOver) {
  auto executable = launcherExecutable();
  if (!executable) return executable.error();
  // Before the single-instance decision: the launcher the updater starts must get the
  // window, and this one then hands over to it. The updater that started us is not waited for.
  if (!handOver.startedByUpdater() && !bundleOfExecutable(*executable).empty() &&
      heldByUpdater(runningBundle(*executable))) {
    std::fputs("Hinweis: Der Launcher wird gerade aktualisiert; der Start wartet darauf.\n", stderr);
    (void)waitForUpdater(runningBundle(*executable));
    // The update may have moved the bundle we run from.
    executable = launcherExecutable();
    if (!executable) return executable.error();
  }
  auto configRoot = userConfigDir();
  if (!configRoot) return configRoot.error();
  if (desktop::findPageFile("/") == nullptr) return base::Error("Launcher-Seite fehlt im Programm: index.html");
  // Before the App: building it consumes the report of a failed self-update,
  // which a launcher that cannot open its window would throw away unseen.
  if (auto err = desktop::openDisplay()) return err;
  return desktop::runWindow([&] {
    auto app = newApp(rest, *executable, *configRoot, opts);
    app->setCommandLine(commandLine);
    (void)sweepTemporarySettings(app->configPath());  // what is left stays for the next start
    app->recoverInstallation();
    app->recoverLauncherBundle();
    // Only the instance that owns the window gets here; an updater waiting for this word
    // keeps the new launcher.
    handOver.confirm();
    // The menu follows the application folder wherever the player moved it; an installed
    // launcher has its entry from the installation.
    if (const std::string bundle = bundleOfExecutable(*executable); !bundle.empty()) {
      const std::string dataHome = desktop::userDataHome();
      const std::string inBundle =
          base::app_folder::programIn(bundle, std::filesystem::path(*executable).filename().string());
      if (auto err = dataHome.empty()
                         ? base::Error("Datenordner unbekannt: weder $XDG_DATA_HOME noch $HOME ist gesetzt")
                         : desktop::refreshPortableEntry(inBundle, dataHome)) {
        std::fprintf(stderr, "Hinweis: Eintrag im Anwendungsmenü nicht aktualisiert: %s\n", err.text().c_str());
      }
    }
    return app;
  });
}

}  // namespace launcher
