// Entry of orvn-publish: the publisher's side of the launcher's releases.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "base/atomic_file.h"
#include "base/flags.h"
#include "build_config.h"
#include "publish/demo.h"
#include "publish/manifest_writer.h"
#include "publish/release_files.h"
#include "publish/server.h"
#include "publish/signing.h"
#include "update/publication.h"
#include "update/signature.h"

namespace publish {
namespace {

// Printed to stderr with status 2 when no command is given, and to stdout with status 0 when help
// is asked for.
constexpr char kUsage[] = R"(Aufruf: orvn-publish <Befehl> [Optionen] [Argumente]

Befehle:
  manifest   Release-Manifest aus Client- und Launcher-Archiven schreiben
  serve DIR  Release-Ordner DIR über HTTP ausliefern (Standard: 127.0.0.1:8088)
  demo DIR   Demo-Release (kleines Spiel, Client-Archiv, Manifest) in DIR anlegen
  keygen     privaten Schlüssel zum Signieren von Releases erzeugen

"orvn-publish <Befehl> -h" zeigt die Optionen eines Befehls.
)";

// Parses a command's options; returns the exit status when the command must end here.
std::optional<int> parseCommand(base::FlagSet& flags, const std::vector<std::string>& args, std::string_view synopsis,
                                std::size_t positional) {
  // A help request ends the command with status 0, after the synopsis and the option list go to
  // stderr.
  const auto outcome = flags.parse(args);
  if (outcome.kind == base::FlagSet::Outcome::Kind::help) {
    fmt::print(stderr, "Aufruf: {}\n{}", synopsis, flags.usage());
    return 0;
  }
  std::string problem = outcome.message;
  // The count is only checked after a clean parse: with positional 0 the first extra argument is
  // named, otherwise the expected count, so "serve a b" gives "genau 1 Ordner erwartet".
  if (outcome.ok() && flags.rest().size() != positional) {
    problem = positional == 0 ? fmt::format("unerwartetes Argument: {}", flags.rest().front())
                              : fmt::format("genau {} Ordner erwartet", positional);
  }
  // A parse message or count problem ends with status 2; nullopt tells the caller to go on.
  if (!problem.empty()) {
    fmt::print(stderr, "{}\nAufruf: {}\n{}", problem, synopsis, flags.usage());
    return 2;
  }
  return std::nullopt;
}

// Same output as parseCommand's failure path, for problems found after parsing; status 2 marks
// wrong usage, while failWith's 1 marks a failure of the work itself.
int usageError(const base::FlagSet& flags, std::string_view synopsis, std::string_view problem) {
  fmt::print(stderr, "{}\nAufruf: {}\n{}", problem, synopsis, flags.usage());
  return 2;
}

int failWith(const base::Error& err) {
  fmt::print(stderr, "Fehler: {}\n", err.text());
  return 1;
}

// Parses and checks the options, builds the manifest in memory and reports files that serve would
// not deliver. It then either prints to stdout, writing only the index, or signs, then writes the
// index, the manifest and the signature, in that order.
int runManifest(const std::vector<std::string>& args) {
  constexpr std::string_view synopsis = "orvn-publish manifest [Optionen]";
  base::FlagSet flags("orvn-publish manifest");
  std::string out, platform, baseURL;
  std::string clientVersion, clientArchive, clientExecutable;
  std::string launcherVersion, launcherArchive, desktopVersion, desktopArchive, signKey;
  // A relative -out is taken from the current folder.
  flags.defineString("out", &out, "manifest.json",
                     "Ziel des Manifests; Adressen der Archive werden relativ zu seinem Ordner geschrieben\n"
                     "(\"-\": Standardausgabe, relativ zum aktuellen Ordner)");
  flags.defineString("platform", &platform, build::kPlatformKey, "Plattform-Schlüssel der Archive");
  flags.defineString("base-url", &baseURL, "",
                     "absolute Adressen schreiben: http(s)-Adresse des Manifest-Ordners auf dem Server");
  flags.defineString("client-version", &clientVersion, "", "Version des Clients (nötig)");
  flags.defineString("client-archive", &clientArchive, "",
                     "ZIP-Archiv des Clients (nötig); sein Dateiindex <Archiv>.index.json wird daneben geschrieben");
  flags.defineString("client-executable", &clientExecutable, "",
                     "Pfad des Spielprogramms im Client-Archiv, mit \"/\" getrennt (nötig)");
  flags.defineString("launcher-version", &launcherVersion, build::kLauncherVersion, "Version des Launchers");
  flags.defineString("launcher-archive", &launcherArchive, "", "Archiv des Launchers (optional)");
  flags.defineString("desktop-version", &desktopVersion, "",
                     "Version des Desktop-Launchers (Standard: die Launcher-Version)");
  flags.defineString("desktop-archive", &desktopArchive, "",
                     "ZIP-Archiv mit dem ganzen Desktop-Launcher (Format \"app-zip\", optional)");
  flags.defineString("sign-key", &signKey, "",
                     "privater Schlüssel (von \"orvn-publish keygen\"): schreibt die Signatur <Manifest>.sig");
  // now is taken once and used both as the default publication time and as the clock of the check
  // below, so the default can never fail that check.
  const std::int64_t now = std::time(nullptr);
  std::string published = update::formatPublicationTime(now);
  flags.defineString("published", &published, published,
                     "Veröffentlichungszeit in UTC (JJJJ-MM-TTThh:mm:ssZ; Standard: jetzt); mit dem Manifest\n"
                     "signiert, damit Launcher ein älteres, erneut ausgeliefertes Manifest ablehnen");
  // The tolerance is in seconds; / 60 gives the minutes shown in the help text.
  bool allowFuture = false;
  flags.defineBool("allow-future", &allowFuture, false,
                   fmt::format("eine Veröffentlichungszeit mehr als {} Minuten nach der Uhr dieses Rechners zulassen\n"
                               "(Launcher merken sich davon höchstens ihre eigene Uhrzeit plus {} Minuten)",
                               update::kPublicationClockTolerance / 60, update::kPublicationClockTolerance / 60));
  // manifest takes no positional arguments.
  if (auto status = parseCommand(flags, args, synopsis, 0)) return *status;
  // A time far ahead, written by mistake, would refuse every later release of this
  // source in launchers that record it as it stands.
  if (auto when = update::parsePublicationTime(published);
      when && *when > now + update::kPublicationClockTolerance && !allowFuture) {
    // Only a time that parses is compared: with now N and tolerance T, anything later than N + T
    // stops here unless -allow-future is set.
    return failWith(base::Error(fmt::format(
        "Veröffentlichungszeit {} liegt mehr als {} Minuten nach der Uhr dieses Rechners ({}); bitte prüfen, mit "
        "-allow-future trotzdem verwenden",
        published, update::kPublicationClockTolerance / 60, update::formatPublicationTime(now))));
  }
  // The signature path is derived from the manifest file, so standard output has no place for it.
  if (!signKey.empty() && out == "-")
    return usageError(flags, synopsis, "-sign-key braucht eine Manifest-Datei als -out");
  // Required options are checked in this order, and only the first missing one is reported.
  for (auto [name, value] : {std::pair{"client-version", &clientVersion}, std::pair{"client-archive", &clientArchive},
                             std::pair{"client-executable", &clientExecutable}}) {
    if (value->empty()) return usageError(flags, synopsis, fmt::format("-{} fehlt", name));
  }
  // A desktop version without an archive is rejected rather than silently dropped.
  if (!desktopVersion.empty() && desktopArchive.empty()) {
    return usageError(flags, synopsis, "-desktop-version ohne -desktop-archive");
  }

  ManifestRequest request;
  request.platform = platform;
  request.baseURL = baseURL;
  request.published = published;
  // With "-", addresses are made relative to a manifest.json in the current folder.
  request.manifestPath = out == "-" ? std::filesystem::path("manifest.json") : std::filesystem::path(out);
  request.client = {clientVersion, ArtifactFile{clientArchive, clientExecutable, ""}};
  request.launcher = {launcherVersion, std::nullopt};
  // Without an archive, the launcher entry holds only its version.
  if (!launcherArchive.empty()) request.launcher.artifact = ArtifactFile{launcherArchive, "", ""};
  if (!desktopArchive.empty()) {
    // The desktop version defaults to the launcher version itself here, whereas demo uses the next
    // one above it.
    request.desktop = ReleaseFiles{desktopVersion.empty() ? launcherVersion : desktopVersion,
                                   ArtifactFile{desktopArchive, "", kAppZipFormat}};
  }
  auto text = buildManifest(request);
  if (!text) return failWith(text.error());
  // These notices do not change the exit status; the manifest is still written.
  for (const auto& path : text->outside) {
    fmt::print(stderr,
               "Hinweis: {} liegt außerhalb des Manifest-Ordners; \"orvn-publish serve\" liefert es nicht aus\n",
               path.string());
  }
  for (const auto& path : text->hidden) {
    fmt::print(stderr,
               "Hinweis: {} liegt unter einem versteckten Namen (beginnt mit \".\"); \"orvn-publish serve\" liefert es "
               "nicht aus\n",
               path.string());
  }
  if (out == "-") {
    // The manifest names the index, so it must be there even when the manifest goes elsewhere.
    if (auto err = writeClientIndex(*text)) return failWith(err);
    std::fwrite(text->json.data(), 1, text->json.size(), stdout);
    // fflush is checked because write errors on buffered output may only show up there.
    return std::fflush(stdout) == 0 ? 0 : failWith(base::Error("Standardausgabe schreiben fehlgeschlagen"));
  }
  // Signed before anything is written, so a key problem leaves the release as it was;
  // the signature follows the manifest, so a reader never sees a new signature
  // beside the old manifest for longer than the two renames.
  std::string signature;
  if (!signKey.empty()) {
    auto signedText = signWithKeyFile(signKey, text->json);
    if (!signedText) return failWith(base::Error::wrap("Manifest signieren", signedText.error()));
    // The signature file ends with a newline.
    signature = *signedText + "\n";
  }
  if (auto err = writeClientIndex(*text)) return failWith(err);
  fmt::print(stderr, "orvn-publish: Dateiindex {} geschrieben\n", text->clientIndex.path.string());
  if (auto err = base::writeFileAtomic(out, text->json)) return failWith(base::Error::wrap("Manifest schreiben", err));
  if (!signKey.empty()) {
    // signatureURL applied to the manifest path gives the <Manifest>.sig path named in the flag's
    // help.
    const std::string sigPath = update::signatureURL(out);
    if (auto err = base::writeFileAtomic(sigPath, signature)) {
      return failWith(base::Error::wrap("Signatur schreiben", err));
    }
    fmt::print(stderr, "orvn-publish: Signatur {} geschrieben\n", sigPath);
    // Warns when the key file lies inside a release folder, using the text from
    // keyInReleaseFolderWarning.
    if (auto folder = releaseFolderAround(signKey))
      fmt::print(stderr, "{}", keyInReleaseFolderWarning(signKey, *folder));
  }
  fmt::print(stderr, "orvn-publish: Manifest {} geschrieben (Client {}, Plattform {})\n", out, clientVersion, platform);
  return 0;
}

// The private key goes to -out, messages go to stderr, and only the public key goes to stdout, so
// stdout can be captured on its own.
int runKeygen(const std::vector<std::string>& args) {
  constexpr std::string_view synopsis = "orvn-publish keygen -out DATEI";
  base::FlagSet flags("orvn-publish keygen");
  std::string out;
  flags.defineString("out", &out, "", "Datei für den neuen privaten Schlüssel (wird nie überschrieben; nötig)");
  if (auto status = parseCommand(flags, args, synopsis, 0)) return *status;
  if (out.empty()) return usageError(flags, synopsis, "-out fehlt");
  // On success the result holds the public key text printed below.
  auto pub = generateReleaseKey(out);
  if (!pub) return failWith(pub.error());
  fmt::print(stderr, "orvn-publish: privater Schlüssel {} geschrieben; geheim halten\n", out);
  if (auto folder = releaseFolderAround(out)) fmt::print(stderr, "{}", keyInReleaseFolderWarning(out, *folder));
  fmt::print("{}\n", *pub);
  return 0;
}

int runServe(const std::vector<std::string>& args) {
  constexpr std::string_view synopsis = "orvn-publish serve [Optionen] DIR";
  base::FlagSet flags("orvn-publish serve");
  ServeOptions options;
  flags.defineString("addr", &options.addr, kDefaultServeAddr,
                     "Adresse, auf der der Server lauscht (0.0.0.0: alle IPv4-Adressen, für das LAN)");
  // Port 0 lets the operating system pick a free port.
  flags.defineInt("port", &options.port, kDefaultServePort, "TCP-Port (0: ein freier Port)");
  flags.defineInt("max-per-addr", &options.perAddressLimit, kDefaultPerAddressLimit,
                  "höchstens so viele gleichzeitige Verbindungen je Client-Adresse; weitere werden geschlossen");
  // The flag is held as whole seconds and converted to a duration only after parsing.
  std::int64_t headerTimeout = kDefaultRequestDeadline.count();
  flags.defineInt("header-timeout", &headerTimeout, headerTimeout,
                  "Sekunden, in denen eine Anfrage vollständig ankommen muss (ab Verbindungsaufbau oder Ende der\n"
                  "vorigen Antwort; langsam tröpfelnde Kopfzeilen verlängern die Frist nicht)");
  // After this, rest() holds exactly one element, the folder to serve.
  if (auto status = parseCommand(flags, args, synopsis, 1)) return *status;
  options.dir = flags.rest().front();
  options.requestDeadline = std::chrono::seconds(headerTimeout);
  if (auto err = serve(options)) return failWith(err);
  return 0;
}

int runDemo(const std::vector<std::string>& args) {
  constexpr std::string_view synopsis = "orvn-publish demo [Optionen] DIR";
  base::FlagSet flags("orvn-publish demo");
  DemoOptions options;
  // There is no flag for the launcher version: it is always the build's own.
  options.launcherVersion = build::kLauncherVersion;
  flags.defineString("client-version", &options.clientVersion, kDemoClientVersion, "Version des Demo-Clients");
  flags.defineString("platform", &options.platform, build::kPlatformKey, "Plattform-Schlüssel des Client-Archivs");
  // Read as a string and only turned into a path after parsing.
  std::string desktopArchive;
  flags.defineString("desktop-archive", &desktopArchive, "",
                     "ZIP-Archiv mit dem ganzen Desktop-Launcher (vom Ziel \"bundle\"), als Launcher-Update anbieten");
  flags.defineString("desktop-version", &options.desktopVersion, "",
                     "Version des Desktop-Launchers (Standard: die nächste über der Launcher-Version)");
  if (auto status = parseCommand(flags, args, synopsis, 1)) return *status;
  // Same rule as in manifest: a version without an archive is a usage error.
  if (!options.desktopVersion.empty() && desktopArchive.empty()) {
    return usageError(flags, synopsis, "-desktop-version ohne -desktop-archive");
  }
  options.dir = flags.rest().front();
  options.desktopArchive = desktopArchive;
  auto demo = createDemo(options);
  if (!demo) return failWith(demo.error());
  // The result goes to stdout; errors above go to stderr through failWith.
  fmt::print("Demo-Release angelegt: Client {} für {}\n  Manifest: {}\n  Archiv:   {}\n", options.clientVersion,
             options.platform, demo->manifest.string(), demo->archive.string());
  if (!demo->desktopArchive.empty()) {
    fmt::print("  Launcher: {} (Version {})\n", demo->desktopArchive.string(), demo->desktopVersion);
  }
  return 0;
}

}  // namespace
}  // namespace publish

int main(int argc, char** argv) {
  // The program name is left out.
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::fputs(publish::kUsage, stderr);
    return 2;
  }
  const std::string command = args.front();
  // Each command parses only the arguments after its name.
  args.erase(args.begin());
  if (command == "manifest") return publish::runManifest(args);
  if (command == "serve") return publish::runServe(args);
  if (command == "demo") return publish::runDemo(args);
  if (command == "keygen") return publish::runKeygen(args);
  // Help is accepted in several spellings, but only in the command position.
  if (command == "-h" || command == "-help" || command == "--help" || command == "help") {
    std::fputs(publish::kUsage, stdout);
    return 0;
  }
  // An unknown command prints the overview to stderr and ends with status 2, like a missing
  // command.
  fmt::print(stderr, "unbekannter Befehl: {}\n{}", command, publish::kUsage);
  return 2;
}
