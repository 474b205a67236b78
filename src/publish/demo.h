// A complete demo release: a tiny game, its client archive and the manifest.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"

namespace publish {

inline constexpr char kDemoClientVersion[] = "1.0.0";
// The game program inside the demo archive.
inline constexpr char kDemoExecutable[] = "bin/orvane";

struct DemoOptions {
  std::filesystem::path dir;
  std::string clientVersion = kDemoClientVersion;
  std::string platform;  // artifact key
  // The launcher release's version; the build's own, so a launcher sees no update.
  std::string launcherVersion;
  // A launcher bundle archive ("ORVN Launcher.app" as ZIP) that the release offers as its
  // desktop launcher; empty: none. It is copied into the release.
  std::filesystem::path desktopArchive;
  // The desktop launcher's version; empty: the next one above launcherVersion, so that the
  // launcher the demo runs offers its self-update.
  std::string desktopVersion;
};

struct DemoRelease {
  std::filesystem::path manifest;
  std::filesystem::path archive;
  std::filesystem::path desktopArchive;  // in the release; empty without one
  std::string desktopVersion;
};

// The name of the desktop launcher archive inside the release's "files" folder.
inline constexpr char kDemoDesktopArchive[] = "orvn-launcher-app.zip";

// The next patch version above `version` ("0.6.2" -> "0.6.3"; "0.7.0-rc.1" -> "0.7.0").
base::Result<std::string> nextVersion(const std::string& version);

// Creates (or refreshes) the release in options.dir: "manifest.json",
// "files/orvane-client-<version>-<platform>.zip" holding the game, a POSIX shell
// script that prints that it was started, its arguments and its working folder, and
// the archive's file index beside it, and with a desktop archive
// "files/orvn-launcher-app.zip". Other files in the folder are left alone.
base::Result<DemoRelease> createDemo(const DemoOptions& options);

// The game script for `version`.
std::string demoGameScript(const std::string& version);

}  // namespace publish
