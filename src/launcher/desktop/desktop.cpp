#include "launcher/desktop/desktop.h"

#include "launcher/core/app.h"
#include "launcher/core/config.h"
#include "launcher/core/paths.h"
#include "launcher/desktop/page_files.h"
#include "launcher/desktop/toolkit.h"

namespace launcher {

base::Error runDesktop(const options& opts, const std::vector<std::string>& rest,
                       const std::vector<std::string>& commandLine) {
  auto executable = launcherExecutable();
  if (!executable) return executable.error();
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
    return app;
  });
}

}  // namespace launcher
