// Manifests come from a server: read arbitrary bodies, resolve what was read, and
// check that every address that survives is an absolute http(s) address with a host
// and that no message grows with the input.
#include <cstdint>
#include <string_view>

#include "update/manifest.h"

namespace {

void requireShort(const base::Error& err) {
  // A message quotes only a bounded prefix of what it read, whatever the input.
  if (err && err.text().size() > 4096) __builtin_trap();
}

void requireAbsolute(const update::Release& r) {
  for (const auto* map : {&r.Artifacts, &r.Downloads}) {
    for (const auto& [key, a] : *map) {
      for (const std::string* address : {&a.URL, a.Index ? &a.Index->URL : nullptr}) {
        if (address == nullptr) continue;
        auto url = update::Url::parse(*address);
        if (!url || (url->scheme() != "http" && url->scheme() != "https") || url->host().empty()) __builtin_trap();
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto m = update::parseManifest(body);
  if (!m) {
    requireShort(m.error());
    return 0;
  }
  static const auto base = update::Url::parse("https://updates.test:8443/releases/manifest.json?channel=1");
  for (auto* release : {&m->Launcher, &m->Client}) {
    if (auto err = update::resolveReleaseURLs(*release, *base)) {
      requireShort(err);
      continue;
    }
    requireAbsolute(*release);
  }
  (void)m->Client.ArtifactFor("linux-amd64");
  return 0;
}
