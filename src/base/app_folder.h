// The layout of the launcher's application folder, which the launcher unpacks and checks
// and the updater swaps in and restarts.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "base/swap.h"

namespace base::app_folder {

// The name of an application folder ends with this.
inline constexpr std::string_view kExtension = ".app";
// The launcher's program inside the folder, "/"-separated.
inline constexpr std::string_view kLauncherExecutable = "Contents/MacOS/orvn-launcher";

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
