// The release manifest: its records, how it is fetched and vetted, and the artifact lookup.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "update/http.h"

namespace update {

// The reader never sees more of a manifest body than this.
inline constexpr std::size_t kManifestLimit = 1 << 20;

// The file index published beside an artifact (see file_index.h). After FetchManifest,
// URL is an absolute http(s) address.
struct ArtifactIndex {
  std::string URL;
  std::string SHA256;
  std::int64_t Size = 0;
};

// One file of a release. After FetchManifest, URL is an absolute http(s) address.
struct Artifact {
  std::string URL;
  std::string SHA256;
  std::int64_t Size = 0;  // 0: no size stated
  std::string Executable;
  std::string Format;
  // Absent when the manifest names no index.
  std::optional<ArtifactIndex> Index;
};

struct Release {
  // The nested release ("desktop"); null when absent. Shared and never changed
  // once the manifest is returned, so copies of a Manifest may share it.
  std::shared_ptr<const Release> Desktop;
  std::string Version;
  std::map<std::string, Artifact> Artifacts;
  std::map<std::string, Artifact> Downloads;

  // The entry of Artifacts under `platformKey` (exact match) with non-empty URL and SHA256:
  // "kein Artefakt für Plattform %q" or "Artefakt für %q ist unvollständig".
  base::Result<Artifact> ArtifactFor(std::string_view platformKey) const;
};

// SchemaVersion 0 with empty releases means "no manifest loaded".
struct Manifest {
  std::int64_t SchemaVersion = 0;
  // When the publisher wrote it, "2026-12-15T09:30:00Z" (see publication.h); empty when
  // the manifest does not say.
  std::string Published;
  Release Launcher;
  Release Client;
};

// Loads the manifest at `url` with `http`; ctx bounds and cancels the whole
// operation. On success every artifact address of Launcher, Client and
// Launcher.Desktop is absolute http(s), resolved against the address that gave
// the final response. Any error means no manifest.
//
// `check`, when given, sees the manifest's exact bytes before they are read (the
// release signature), with the address that finally gave them (after redirects);
// its error refuses the manifest unchanged.
using ManifestBytesCheck = std::function<base::Error(std::string_view bytes, const Url& from)>;
base::Result<Manifest> FetchManifest(const base::Context& ctx, HttpClient& http, std::string_view url,
                                     const ManifestBytesCheck& check = {});

// Decodes one JSON manifest from the start of `body` (trailing data ignored):
// member names in any letter case, wrong types refused, nesting depth bounded.
// The error is the decoder's; FetchManifest adds "Manifest lesen: ".
base::Result<Manifest> parseManifest(std::string_view body);

// Resolves every address of `release`'s Artifacts and Downloads against `base`
// in place; "URL für %q: %w" or "URL für %q verwendet %q statt HTTP(S)".
base::Error resolveReleaseURLs(Release& release, const Url& base);

}  // namespace update
