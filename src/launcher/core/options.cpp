#include "launcher/core/options.h"

#include <cstdlib>

#include "base/flags.h"
#include "build_config.h"

namespace launcher {
namespace {

std::string manifestURLFromEnv() {
  const char* v = std::getenv(kManifestURLEnv);
  return v ? v : "";
}

}  // namespace

base::Result<CommandLine> parseOptions(std::string_view program, std::span<const std::string> args) {
  std::string defaultURL = manifestURLFromEnv();
  if (defaultURL.empty()) defaultURL = build::kDefaultManifestURL;

  CommandLine cl;
  options& o = cl.opts;
  base::FlagSet set{std::string(program)};
  set.defineString("network-mode", &o.networkMode, "",
                   "Netzwerkmodus: internet oder lan (überschreibt gespeicherte Auswahl)");
  set.defineString("manifest-url", &o.manifestURL, defaultURL, "URL des Update-Manifests");
  set.defineString("install-dir", &o.installDir, "",
                   "Installationsverzeichnis des Clients (Standard: Ordner \"client\" neben dem Launcher)");
  set.defineBool("choose-install-dir", &o.chooseInstallDir, false, "Installationsverzeichnis erneut abfragen");
  set.defineString("client-executable", &o.clientExecutable, "", "ausführbare Datei relativ zum Client-Verzeichnis");
  set.defineBool("launch", &o.launch, true, "Client nach der Prüfung starten");
  set.defineBool("check-only", &o.checkOnly, false, "nur nach Updates suchen");
  set.defineBool("cli", &o.cli, false, "Terminal-Modus statt grafischer Oberfläche");
  set.defineBool("repair", &o.repair, false,
                 "installierten Client prüfen und fehlende oder beschädigte Dateien neu laden (Terminal-Modus)");

  const auto outcome = set.parse(args);
  switch (outcome.kind) {
    case base::FlagSet::Outcome::Kind::help:
      cl.exitStatus = 0;
      cl.diagnostics = set.usage();
      return cl;
    case base::FlagSet::Outcome::Kind::error:
      cl.exitStatus = 2;
      cl.diagnostics = outcome.message + "\n" + set.usage();
      return cl;
    case base::FlagSet::Outcome::Kind::ok:
      break;
  }

  // The environment is read again: only what is set now, or what the command line
  // named in any form, makes the address explicit; a default never does.
  o.manifestExplicit = !manifestURLFromEnv().empty() || set.wasSet("manifest-url");
  if (!o.networkMode.empty() && o.networkMode != "internet" && o.networkMode != "lan") {
    return base::fail(base::Error("--network-mode muss internet oder lan sein"));
  }
  if (o.repair && o.checkOnly) return base::fail(base::Error("-repair und -check-only schließen einander aus"));
  cl.rest = set.rest();
  return cl;
}

}  // namespace launcher
