#include "update/manifest.h"
namespace update {
base::Result<Artifact> Release::ArtifactFor(std::string_view) const { return base::fail(base::Error("nicht implementiert")); }
base::Result<Manifest> FetchManifest(const base::Context&, HttpClient&, std::string_view) { return base::fail(base::Error("nicht implementiert")); }
base::Result<Manifest> parseManifest(std::string_view) { return base::fail(base::Error("nicht implementiert")); }
base::Error resolveReleaseURLs(Release&, const Url&) { return base::Error("nicht implementiert"); }
}  // namespace update
