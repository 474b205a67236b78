// The layout of the launcher's application folder, which the launcher unpacks and checks
// and the updater swaps in and restarts.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/paths.h"
#include "base/swap.h"

namespace base::app_folder {

// The name of an application folder ends with this.
inline constexpr std::string_view kExtension = ".app";
// Where an application folder keeps its programs, and the launcher's program there,
// "/"-separated.
inline constexpr std::string_view kProgramFolder = "Contents/MacOS";
inline constexpr std::string_view kLauncherExecutable = "Contents/MacOS/orvn-launcher";

// The application folder of a program that runs from its program folder: three levels
// up, whatever the folders are called (lexically, cleaned).
inline std::string folderOfProgram(std::string_view program) {
  return parentDir(parentDir(parentDir(program)));
}

// Whether `program` sits in a program folder, "<folder>/Contents/MacOS/<name>".
inline bool inProgramFolder(const std::filesystem::path& program) {
  const std::filesystem::path folder = program.parent_path();
  return folder.filename() == "MacOS" && folder.parent_path().filename() == "Contents";
}

// The program `name` in the program folder of application folder `folder`.
inline std::string programIn(std::string_view folder, std::string_view name) {
  std::string path(folder);
  path += '/';
  path += kProgramFolder;
  path += '/';
  path += name;
  return path;
}

// A failed rename of the launcher's folder, naming both paths.
inline Error renameError(const std::filesystem::path& from, const std::filesystem::path& to, int errnum) {
  return Error::fromErrno(errnum, "rename " + from.string() + " " + to.string());
}

// How swapping and restoring the launcher's folder word their failures.
inline constexpr SwapWording kSwapWording{
    .moveAside = "alten Launcher ersetzen",
    .moveIn = "neuen Launcher aktivieren",
    .restore = "alten Launcher wiederherstellen",
    .undo = "Rücktausch fehlgeschlagen",
    .renameError = &renameError,
};

}  // namespace base::app_folder
