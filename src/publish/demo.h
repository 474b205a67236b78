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
};

struct DemoRelease {
  std::filesystem::path manifest;
  std::filesystem::path archive;
};

// Creates (or refreshes) the release in options.dir: "manifest.json",
// "files/orvane-client-<version>-<platform>.zip" holding the game, a POSIX shell
// script that prints that it was started, its arguments and its working folder, and
// the archive's file index beside it.
// Other files in the folder are left alone.
base::Result<DemoRelease> createDemo(const DemoOptions& options);

// The game script for `version`.
std::string demoGameScript(const std::string& version);

}  // namespace publish
