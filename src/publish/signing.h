// The publisher's release key: made once, kept private, and used to sign manifests.
#pragma once

#include <filesystem>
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

}  // namespace publish
