// The launcher's small persistent settings: the settings file, its legacy twin
// beside the launcher and the network seed file shipped with the launcher.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace launcher {

inline constexpr char kConfigFolderName[] = "orvane";
inline constexpr char kConfigFileName[] = "orvn-launcher.json";
inline constexpr char kNetworkSeedFileName[] = "orvn-network.json";

// The record of the settings file, the legacy settings file and the network
// seed file. Empty texts mean "not set".
struct launcherConfig {
  std::string InstallDir;      // "install_dir"
  std::string NetworkMode;     // "network_mode": "internet" or "lan"
  std::string LANManifestURL;  // "lan_manifest_url"
  // "max_rate": the download limit as parseByteRate reads it; empty or "0": none.
  std::string MaxRate;

  bool operator==(const launcherConfig&) const = default;
};

// Reads a settings file. A missing file is an empty record without error; any
// other failure is an error (the caller then works with empty settings). The
// file is never modified, even when it is invalid: the message tells the user
// to delete it.
base::Result<launcherConfig> loadConfig(const std::filesystem::path& path);

// The settings file's text: the keys in the record's order, two-blank indent,
// "install_dir" always present, other empty values left out, HTML-sensitive
// characters and the JavaScript line separators escaped, one final line break.
// Fails only for texts that are not valid UTF-8, which JSON cannot carry.
base::Result<std::string> encodeConfig(const launcherConfig& cfg);

// Replaces the settings file with `cfg` so that a crash at any moment leaves
// either the old or the new content: a temporary file in the same folder is
// written, flushed to stable storage and renamed over the settings file. The
// file keeps an existing file's mode (0644 for a new one); when `path` is a
// symbolic link its target is replaced and the link stays. The folder is not
// created here. System errors are returned as the system reports them.
// `beforeRename` runs once the new content is durable, before it replaces the file.
base::Error saveConfig(const std::filesystem::path& path, const launcherConfig& cfg,
                       const std::function<void()>& beforeRename = {});

// Temporary files of settings saves younger than this may still have a writer.
inline constexpr std::chrono::seconds kStaleSaveAge{60};

// Removes the temporary files that saves of `path` killed before their rename left in
// its folder (".orvn-launcher.json.tmp-*" beside "orvn-launcher.json"). A file is only
// removed when it is older than `minAge` and no writer holds its lock, so a save running
// in another launcher at this moment keeps its file. Links are not followed; what cannot
// be removed stays. Returns how many files were removed.
int sweepTemporarySettings(const std::filesystem::path& path, std::chrono::seconds minAge = kStaleSaveAge);

// The preset network settings shipped beside the launcher (or beside its
// application bundle). Never fails: a missing or broken file gives an empty
// record, a value of the wrong type leaves only that field empty.
launcherConfig networkSeed(const std::filesystem::path& executable);

// Adds to JSON text, as the JSON library dumped it, the escapes that our files
// and the page expect besides the standard ones: <, >, & and U+2028/U+2029 as
// \u escapes, so the text is safe to embed in HTML and in script. Those
// characters never occur inside the library's own escapes, so a plain
// replacement is exact.
std::string escapeJSONText(std::string_view dumped);

}  // namespace launcher
