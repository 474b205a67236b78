// What a launcher archive must hold once unpacked, checked alike by the launcher before
// it hands a new bundle to the updater and by the publisher before it offers one.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace update {

namespace fs = std::filesystem;

// The bundle folder at the top of a launcher archive.
inline constexpr std::string_view kLauncherBundleName = "ORVN Launcher.app";
// The updater program beside the launcher's, "/"-separated inside the bundle.
inline constexpr std::string_view kBundledUpdater = "Contents/MacOS/orvn-updater";

// Checks the bundle in `unpacked`, the folder a launcher archive was extracted into,
// and returns its path. It must be the folder "ORVN Launcher.app", hold the launcher
// program as a regular file that its owner may execute, and the updater beside it as a
// regular file, since the updater restarts that program and the next self-update needs
// this updater. Nothing is followed through a symbolic link. Messages name paths as
// they appear in the archive, never `unpacked` itself, which callers remove:
//   kein Ordner "ORVN Launcher.app" auf oberster Ebene (gefunden: …)
//   Launcher-Programm "ORVN Launcher.app/Contents/MacOS/orvn-launcher" fehlt im Archiv
//   … ist keine Datei / … ist nicht ausführbar
//   Update-Helfer "ORVN Launcher.app/Contents/MacOS/orvn-updater" fehlt im Archiv
// Missing parts keep their system code, so isNotExist() holds for them.
base::Result<fs::path> CheckLauncherBundle(const fs::path& unpacked);

}  // namespace update
