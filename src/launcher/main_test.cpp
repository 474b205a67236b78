// The real orvn-launcher binary, run as a process: option listing, parse errors, exit statuses.
#include <gtest/gtest.h>

#include "build_config.h"
#include "support/run_process.h"

namespace {

using testing_support::runProcess;
using testing_support::RunResult;

// Puts the binary path in front of the arguments and sets ORVN_MANIFEST_URL, or leaves it unset
// when envURL is empty; each run is bounded at 30 seconds.
RunResult launcher(std::vector<std::string> args, std::optional<std::string> envURL = std::nullopt) {
  args.insert(args.begin(), ORVN_LAUNCHER_BIN);
  return runProcess({.argv = args, .env = {{"ORVN_MANIFEST_URL", envURL}}, .timeout = std::chrono::seconds(30)});
}

// The exact usage text on stderr: flags in alphabetical order, with `url` shown as the manifest
// default.
std::string listing(const std::string& url) {
  return std::string("Usage of ") + ORVN_LAUNCHER_BIN + ":\n" +
         "  -check-only\n    \tnur nach Updates suchen\n"
         "  -choose-install-dir\n    \tInstallationsverzeichnis erneut abfragen\n"
         "  -cli\n    \tTerminal-Modus statt grafischer Oberfläche\n"
         "  -client-executable string\n    \tausführbare Datei relativ zum Client-Verzeichnis\n"
         "  -install-dir string\n    \tInstallationsverzeichnis des Clients (Standard: Ordner \"client\" neben dem "
         "Launcher)\n"
         "  -launch\n    \tClient nach der Prüfung starten (default true)\n"
         "  -manifest-url string\n    \tURL des Update-Manifests (default \"" + url + "\")\n"
         "  -max-rate string\n    \tDownload-Limit in Bytes pro Sekunde, auch mit K, M, G (z. B. 5M, 2,5M); 0: "
         "keines (überschreibt die gespeicherte Einstellung)\n"
         "  -network-mode string\n    \tNetzwerkmodus: internet oder lan (überschreibt gespeicherte Auswahl)\n"
         "  -repair\n    \tinstallierten Client prüfen und fehlende oder beschädigte Dateien neu laden "
         "(Terminal-Modus)\n"
         "  -verify\n    \tinstallierten Client prüfen, ohne Netzwerk (Terminal-Modus; Status 3: beschädigt)\n";
}

// Every help spelling exits 0, prints nothing to stdout and writes the listing to stderr.
TEST(LauncherProcess, HelpPrintsTheListingWithTheEffectiveAddress) {
  for (const char* help : {"-h", "-help", "--help"}) {
    SCOPED_TRACE(help);
    auto r = launcher({help});
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, listing(build::kDefaultManifestURL));
  }
  // With the variable set, the listing shows that address as the default, so the environment is
  // read before the listing is printed.
  auto r = launcher({"-h"}, "http://127.0.0.1:9/m.json");
  EXPECT_EQ(r.err, listing("http://127.0.0.1:9/m.json"));
}

// Parse errors exit with status 2 and print the parser's message line followed by the full
// listing.
TEST(LauncherProcess, MalformedCommandLinesExitTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"-cli", "-nope"}, "flag provided but not defined: -nope"},
      {{"-cli", "-install-dir"}, "flag needs an argument: -install-dir"},
      {{"-launch=vielleicht"}, "invalid boolean value \"vielleicht\" for -launch: parse error"},
      {{"-=cli"}, "bad flag syntax: -=cli"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = launcher(c.args);
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.message + "\n" + listing(build::kDefaultManifestURL));
  }
}

// "LAN" fails the check because it is case-sensitive; the command line itself parses, so main
// prints a single "Fehler:" line, exits 1 and shows no listing.
TEST(LauncherProcess, BadNetworkModeExitsOneWithFehlerLine) {
  auto r = launcher({"-network-mode=LAN", "-cli"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, "Fehler: --network-mode muss internet oder lan sein\n");
  EXPECT_EQ(r.out, "");
}

}  // namespace

namespace {

// With both display variables removed, the failure to open a display reaches main's error line and
// points the player to -cli.
TEST(LauncherProcess, WindowWithoutDisplayNamesTheTerminalMode) {
  // Without -cli or -check-only the window is chosen; with no display it cannot open.
  auto desktop = runProcess({.argv = {ORVN_LAUNCHER_BIN},
                             .env = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}},
                             .timeout = std::chrono::seconds(30)});
  EXPECT_EQ(desktop.exitStatus, 1);
  EXPECT_EQ(desktop.out, "");
  EXPECT_EQ(desktop.err,
            "Fehler: Keine grafische Anzeige gefunden (weder X11 noch Wayland erreichbar); für den Terminal-Modus "
            "bitte -cli verwenden\n");
}

}  // namespace
