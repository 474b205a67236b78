// The folder that holds the launcher's bundle: what a self-update leaves there, and the
// updater's lock on the bundle while it works.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace launcher {

// Name prefixes of the launcher's own temporary paths beside its bundle.
inline constexpr std::string_view kLauncherDownloadPrefix = ".orvn-launcher-download-";
inline constexpr std::string_view kLauncherUnpackPrefix = ".orvn-launcher-unpack-";

// How long a launcher waits for an updater at work on its bundle: the updater's own limits
// (the old launcher's end, moving it aside, the new one's word) with room to spare.
inline constexpr std::chrono::seconds kUpdaterWaitLimit{180};
inline constexpr std::chrono::milliseconds kUpdaterWaitPoll{100};

// The bundle an executable runs from: the folder three levels above it when its name ends
// in ".app", or the ".app" path of a bundle's backup ("….app.previous"), as which an old
// launcher runs once an update has moved it aside. Empty outside a bundle.
std::string bundleOfExecutable(const std::string& executable);

// Whether an updater holds `path` (flocked while it works on it). A path that cannot be
// opened is not held.
bool heldByUpdater(const std::string& path);

// Returns once no updater holds `path`, looking every `poll`; false when `limit` passed first.
bool waitForUpdater(const std::string& path, std::chrono::steady_clock::duration limit = kUpdaterWaitLimit,
                    std::chrono::steady_clock::duration poll = kUpdaterWaitPoll);

// Puts right what interrupted self-updates left beside `bundle`: a missing bundle whose
// backup exists comes back from it; otherwise the backup goes, unless `runningFrom` is that
// backup; downloads and unpack folders of the launcher go. Each only when its flock can be
// had at once, so nothing an updater or another launcher still works on is touched. The
// only error is a failed restore ("alten Launcher wiederherstellen: …"); leftovers that resist
// stay for the next start.
base::Error sweepBundleFolder(const std::string& bundle, const std::string& runningFrom);

}  // namespace launcher
