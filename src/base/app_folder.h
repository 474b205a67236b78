// The layout of the launcher's application folder, which the launcher unpacks and checks
// and the updater swaps in and restarts.
#pragma once

#include <string_view>

namespace base::app_folder {

// The name of an application folder ends with this.
inline constexpr std::string_view kExtension = ".app";
// The launcher's program inside the folder, "/"-separated.
inline constexpr std::string_view kLauncherExecutable = "Contents/MacOS/orvn-launcher";

}  // namespace base::app_folder
