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

// The file index of the client archive, which the manifest names by digest.
struct IndexFile {
  std::filesystem::path path;  // "<archive file name>.index.json" beside the archive
  std::string text;
};

struct ManifestText {
  std::string json;  // sorted keys, two-blank indent, final line break
  // Artifacts outside the manifest's folder, which `serve` of that folder will not deliver.
  std::vector<std::filesystem::path> outside;
  // Artifacts inside it under a hidden name (see hasHiddenElement), which it will not deliver either.
  std::vector<std::filesystem::path> hidden;
  IndexFile clientIndex;
};

// Hashes and measures every artifact file, checks what a launcher would trip over
// later (versions it cannot order, a client archive that is no ZIP or lacks its
// executable, a desktop archive that holds no usable launcher bundle), builds the
// client archive's file index and returns the manifest text, which names it. Nothing
// is written.
base::Result<ManifestText> buildManifest(const ManifestRequest& request);

// Writes the client archive's file index atomically. Before the manifest: a manifest
// must never name an index that is not there yet, while an index that no manifest
// names yet harms nobody.
base::Error writeClientIndex(const ManifestText& text);

// Where the file index of `archive` lives.
std::filesystem::path indexPathFor(const std::filesystem::path& archive);

// The relative address of `file` seen from `dir`: path segments percent-encoded
// except for unreserved characters, so no name can read as a scheme or a query.
std::string relativeURL(const std::filesystem::path& file, const std::filesystem::path& dir);

}  // namespace publish
