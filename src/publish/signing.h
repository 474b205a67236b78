// The publisher's release key: made once, kept private, and used to sign manifests.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace publish {

// Writes a new Ed25519 private key (PEM, mode 0600) to `path`, which must not exist,
// and returns the public key as the base64 line for the launcher's build setting.
base::Result<std::string> generateReleaseKey(const std::filesystem::path& path);

// The base64 Ed25519 signature of `message` (one line, no line break) with the key
// in `keyFile`. A key file that others may read is refused: whoever reads it can
// publish launchers and clients.
base::Result<std::string> signWithKeyFile(const std::filesystem::path& keyFile, std::string_view message);

// The release folder that `file` lies in, if any: the nearest folder from the file's
// own upwards that holds a "manifest.json". Whatever serves or copies that folder
// hands out the file with it, so a key there is a key given away. For a warning only.
std::optional<std::filesystem::path> releaseFolderAround(const std::filesystem::path& file);

// The warning for a key that lies in `releaseFolder`.
std::string keyInReleaseFolderWarning(const std::filesystem::path& key, const std::filesystem::path& releaseFolder);

}  // namespace publish
