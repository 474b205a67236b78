// Writes release manifests (schema version 1) from artifact files on disk.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace publish {

inline constexpr int kSchemaVersion = 1;
inline constexpr char kAppZipFormat[] = "app-zip";

// One file of a release as the publisher names it.
struct ArtifactFile {
  std::filesystem::path path;
  std::string executable;  // client only: the game program inside the archive
  std::string format;      // desktop launcher only: "app-zip"
};

struct ReleaseFiles {
  std::string version;
  std::optional<ArtifactFile> artifact;  // none: the release lists no artifacts
};

struct ManifestRequest {
  std::string platform;  // key of every artifact
  ReleaseFiles client;
  ReleaseFiles launcher;
  std::optional<ReleaseFiles> desktop;  // the desktop launcher release inside "launcher"
  // Where the manifest will live; artifact addresses are written relative to its folder.
  std::filesystem::path manifestPath;
  // When set (an http or https address of the manifest's folder), addresses are
  // written absolute: this prefix followed by the relative address.
  std::string baseURL;
  // When the release is published ("2026-12-15T09:30:00Z"): signed with the manifest, it
  // lets launchers refuse an older manifest served again. Empty: none written.
  std::string published;
};

struct ManifestText {
  std::string json;  // sorted keys, two-blank indent, final line break
  // Artifacts outside the manifest's folder, which `serve` of that folder will not deliver.
  std::vector<std::filesystem::path> outside;
};

// Hashes and measures every artifact file, checks what a launcher would trip over
// later (versions it cannot order, a client archive that is no ZIP or lacks its
// executable, a desktop archive that holds no usable launcher bundle) and returns the
// manifest text.
base::Result<ManifestText> buildManifest(const ManifestRequest& request);

// The relative address of `file` seen from `dir`: path segments percent-encoded
// except for unreserved characters, so no name can read as a scheme or a query.
std::string relativeURL(const std::filesystem::path& file, const std::filesystem::path& dir);

}  // namespace publish
