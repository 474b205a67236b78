/*
 * Builds a demo release in a folder. It checks the client version, the platform key and, with a
 * desktop archive, its version and content, all before any folder or file is created. It then
 * writes a ZIP holding an executable shell script and a readme, copies the desktop archive into
 * "files", builds the manifest in memory, and writes the client index before the manifest.
 * nextVersion supplies the default desktop version, one patch above the launcher's.
 */
#include "publish/demo.h"

#include <fmt/format.h>

#include <ctime>
#include <system_error>

#include "base/atomic_file.h"
#include "base/files.h"
#include "base/quote.h"
#include "publish/manifest_writer.h"
#include "publish/release_files.h"
#include "update/publication.h"
#include "update/version.h"

namespace publish {

namespace fs = std::filesystem;

std::string demoGameScript(const std::string& version) {
  // The version goes in through printf's argument, never into the script's syntax.
  std::string quoted = "'";
  // Single-quoting for sh: each ' becomes '\'' (close, escaped quote, reopen), so it's becomes
  // 'it'\''s'.
  for (char c : version) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  // The raw-string delimiter lets the script keep its quotes and parentheses unescaped; the script
  // has no other braces, so {} is the only fmt placeholder.
  return fmt::format(R"SH(#!/bin/sh
# Orvane, Demo-Spiel: zeigt, dass der Launcher es gestartet hat, und endet.
printf '\n*** Orvane %s (Demo) wurde gestartet. Guten Flug! ***\n' {}
printf 'Arbeitsordner: %s\n' "$(pwd)"
if [ "$#" -eq 0 ]; then
  printf 'Argumente: keine\n'
else
  printf 'Argumente (%d):\n' "$#"
  for arg in "$@"; do
    printf '  %s\n' "$arg"
  done
fi
exit 0
)SH",
                     quoted);
}

base::Result<std::string> nextVersion(const std::string& version) {
  auto v = update::parseVersion(version);
  if (!v) return base::fail(base::Error::wrap(fmt::format("Launcher-Version {}", base::quote(version)), v.error()));
  // A pre-release orders before its release, which is therefore the next one up.
  return fmt::format("{}.{}.{}", v->major, v->minor, v->preRelease.empty() ? v->patch + 1 : v->patch);
}

base::Result<DemoRelease> createDemo(const DemoOptions& options) {
  // Both end up in a file name, so they are checked before anything is written.
  if (auto v = update::parseVersion(options.clientVersion); !v) {
    return base::fail(
        base::Error::wrap(fmt::format("Client-Version {}", base::quote(options.clientVersion)), v.error()));
  }
  // Letters, digits, '-' and '_' only, so the key cannot add separators or dots to the archive
  // name built below.
  const bool plainKey = !options.platform.empty() &&
                        options.platform.find_first_not_of(
                            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_") == std::string::npos;
  if (!plainKey)
    return base::fail(base::Error(fmt::format("ungültiger Plattform-Schlüssel {}", base::quote(options.platform))));
  std::string desktopVersion = options.desktopVersion;
  if (!options.desktopArchive.empty()) {
    // The desktop version is only read when an archive is given: when empty it is derived from the
    // launcher version, and an explicit one must parse.
    if (desktopVersion.empty()) {
      auto next = nextVersion(options.launcherVersion);
      if (!next) return base::fail(next.error());
      desktopVersion = *next;
    } else if (auto v = update::parseVersion(desktopVersion); !v) {
      return base::fail(base::Error::wrap(fmt::format("Desktop-Version {}", base::quote(desktopVersion)), v.error()));
    }
    // Checked where it lies, so a wrong archive never lands in the release.
    if (auto err = checkLauncherArchive(options.desktopArchive)) {
      return base::fail(base::Error::wrap("Desktop-Launcher-Archiv", err));
    }
  }
  // Creates options.dir together with its "files" folder.
  const fs::path files = options.dir / "files";
  if (auto err = base::makeFolders(files)) return base::fail(err);

  DemoRelease out;
  out.manifest = options.dir / "manifest.json";
  out.archive = files / fmt::format("orvane-client-{}-{}.zip", options.clientVersion, options.platform);
  // Directory entries have empty content; the game script gets mode 0755 so it can be run, and the
  // readme 0644.
  const std::vector<ZipEntry> entries = {
      {"bin/", "", 0755},
      {kDemoExecutable, demoGameScript(options.clientVersion), 0755},
      {"daten/", "", 0755},
      {"daten/liesmich.txt",
       fmt::format("Orvane {} (Demo). Dieses Archiv hat orvn-publish demo erzeugt.\n", options.clientVersion), 0644},
  };
  if (auto err = writeZip(out.archive, entries)) return base::fail(err);

  ManifestRequest request;
  request.platform = options.platform;
  request.client = {options.clientVersion, ArtifactFile{out.archive, kDemoExecutable, ""}};
  // The launcher is listed by version only, with no artifact.
  request.launcher = {options.launcherVersion, std::nullopt};
  if (!options.desktopArchive.empty()) {
    out.desktopArchive = files / kDemoDesktopArchive;
    out.desktopVersion = desktopVersion;
    // Copied unless it already is the release's own file (a demo published again from it).
    std::error_code ec;
    // With an error_code, equivalent returns false when it cannot compare, for example before the
    // release's copy exists, so the copy goes ahead.
    if (!fs::equivalent(options.desktopArchive, out.desktopArchive, ec)) {
      // The read is capped at 1 GiB (1 << 30 bytes).
      auto bytes = base::readFile(options.desktopArchive, std::size_t{1} << 30);
      if (!bytes) return base::fail(base::Error::wrap("Desktop-Launcher-Archiv", bytes.error()));
      if (auto err = base::writeFileAtomic(out.desktopArchive, *bytes)) return base::fail(err);
    }
    request.desktop = ReleaseFiles{desktopVersion, ArtifactFile{out.desktopArchive, "", kAppZipFormat}};
  }
  request.manifestPath = out.manifest;
  request.published = update::formatPublicationTime(std::time(nullptr));
  auto text = buildManifest(request);
  if (!text) return base::fail(text.error());
  // The manifest names the index, so the index is written first and the manifest last.
  if (auto err = writeClientIndex(*text)) return base::fail(err);
  if (auto err = base::writeFileAtomic(out.manifest, text->json)) return base::fail(err);
  return out;
}

}  // namespace publish
