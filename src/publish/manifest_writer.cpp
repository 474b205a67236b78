/*
 * Turns a ManifestRequest into manifest JSON plus the client archive's file index, checking the
 * request before any artifact is hashed. buildManifest first validates the platform key, base URL,
 * publication time, the client's executable path and archive, and any desktop archive. It then
 * builds each release through releaseJSON and artifactJSON, which hash a file and compute its
 * address with addressOf. clientIndexJSON compares the client digest from that step with the index
 * built from a second read. ManifestText collects the JSON, the index path and text, and the
 * artifacts a folder server would not deliver; writeClientIndex later writes the index.
 */
#include "publish/manifest_writer.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/quote.h"
#include "base/text.h"
#include "publish/digest.h"
#include "publish/release_files.h"
#include "publish/served_file.h"
#include "update/file_index.h"
#include "update/publication.h"
#include "update/version.h"

namespace publish {
namespace {

namespace fs = std::filesystem;

// The RFC 3986 unreserved set: ASCII letters, digits and - . _ ~. Every other byte, including each
// byte of a multibyte UTF-8 character, is percent-encoded by relativeURL.
bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Both sides canonical, so a link in either path cannot make ".." segments lie.
fs::path canonicalOrSelf(const fs::path& p) {
  // weakly_canonical resolves links in the part of the path that exists and keeps the rest as
  // text.
  std::error_code ec;
  fs::path c = fs::weakly_canonical(fs::absolute(p, ec), ec);
  // On any error the result is a plain absolute, lexically normalised path, which resolves no
  // links.
  return ec ? fs::absolute(p).lexically_normal() : c;
}

// Refuses an empty name, a leading '/', any backslash or NUL, and any empty, "." or ".." segment.
// So "bin/game" passes, while "bin/", "a//b" and "../bin/game" fail.
base::Error checkExecutablePath(const std::string& exe) {
  if (exe.empty()) return base::Error("ausführbare Datei des Clients fehlt");
  bool bad = exe.front() == '/' || exe.find('\\') != std::string::npos || exe.find('\0') != std::string::npos;
  // The condition is start <= size so that after a trailing '/' one more pass sees the empty last
  // segment: for "bin/" the first pass reads "bin", start becomes 4, and the second pass reads ""
  // and sets bad.
  for (std::size_t start = 0; !bad && start <= exe.size();) {
    std::size_t end = exe.find('/', start);
    if (end == std::string::npos) end = exe.size();
    std::string_view seg(exe.data() + start, end - start);
    bad = seg.empty() || seg == "." || seg == "..";
    start = end + 1;
  }
  if (bad) {
    return base::Error(fmt::format("ausführbare Datei {} muss ein relativer Pfad im Archiv sein (mit \"/\" getrennt)",
                                   base::quote(exe)));
  }
  return {};
}

// The address of `target` as the manifest writes it; `outside` tells whether it lies
// outside the manifest's folder, `hidden` whether a name on its way there is one that
// `serve` refuses.
std::string addressOf(const ManifestRequest& request, const fs::path& target, bool& outside, bool& hidden) {
  // The manifest's folder is canonicalised too, so both sides of the relative address agree about
  // links; callers pass an already canonical target.
  std::string url = relativeURL(target, canonicalOrSelf(request.manifestPath).parent_path());
  // lexically_relative puts every climb at the front, so a leading "../" is the whole test for
  // outside; hidden is only checked for addresses inside.
  outside = url.starts_with("../");
  hidden = !outside && hasHiddenElement(url);
  // The prefix and the relative address are joined by exactly one '/': ".../releases" and
  // "elsewhere/c.zip" give ".../releases/elsewhere/c.zip". outside and hidden always describe the
  // relative form.
  if (!request.baseURL.empty()) url = request.baseURL + (request.baseURL.ends_with('/') ? "" : "/") + url;
  return url;
}

base::Result<nlohmann::json> artifactJSON(const ManifestRequest& request, std::string_view label,
                                          const ArtifactFile& file, ManifestText& text) {
  // Hashing first means a missing or unreadable file fails before anything is recorded in text;
  // the label, such as "Launcher-Archiv", leads the error.
  auto digest = digestFile(file.path);
  if (!digest) return base::fail(base::Error::wrap(fmt::format("{} lesen", label), digest.error()));
  bool outside = false, hidden = false;
  const std::string url = addressOf(request, canonicalOrSelf(file.path), outside, hidden);
  // The path as the request named it is recorded, not its canonical form.
  if (outside) text.outside.push_back(file.path);
  if (hidden) text.hidden.push_back(file.path);

  nlohmann::json a = {{"url", url}, {"sha256", digest->sha256}, {"size", digest->size}};
  // executable and format are written only when set, so a plain launcher artifact carries just
  // url, sha256 and size.
  if (!file.executable.empty()) a["executable"] = file.executable;
  if (!file.format.empty()) a["format"] = file.format;
  return a;
}

// Builds the client archive's index (kept in `text`) and the manifest member naming it.
// The index lies beside the archive's real file, so both addresses stay side by side.
base::Result<nlohmann::json> clientIndexJSON(const ManifestRequest& request, const fs::path& archive,
                                             const std::string& archiveSHA256, ManifestText& text) {
  // This is the second read of the archive; the first was its hash in artifactJSON.
  auto index = update::BuildFileIndex(archive);
  if (!index) return base::fail(base::Error::wrap(archive.string(), index.error()));
  // Read twice, so a file that another program is still writing shows here rather than
  // as an index that fits no published archive.
  if (base::encodeHex(index->archiveSha256) != archiveSHA256) {
    return base::fail(base::Error(fmt::format("{}: Archiv hat sich beim Lesen geändert", archive.string())));
  }
  // Built from the canonical archive, so a request that names the archive through a link still
  // gets the index beside the real file.
  text.clientIndex.path = indexPathFor(canonicalOrSelf(archive));
  text.clientIndex.text = update::formatFileIndex(*index);
  // The limit is checked on the formatted text, the bytes a launcher will actually read.
  if (text.clientIndex.text.size() > static_cast<std::size_t>(update::kFileIndexLimit)) {
    return base::fail(base::Error(fmt::format("{}: Dateiindex wäre größer als die {} Bytes, die Launcher lesen",
                                              archive.string(), update::kFileIndexLimit)));
  }
  // The digest covers the text in memory, which is exactly what writeClientIndex writes later.
  const FileDigest digest = digestBytes(text.clientIndex.text);
  bool outside = false, hidden = false;  // as the archive is: the hint about the archive covers it
  return nlohmann::json{{"url", addressOf(request, text.clientIndex.path, outside, hidden)},
                        {"sha256", digest.sha256},
                        {"size", digest.size}};
}

base::Result<nlohmann::json> releaseJSON(const ManifestRequest& request, std::string_view label, const ReleaseFiles& r,
                                         ManifestText& text) {
  // The version is parsed only to reject it early; the manifest keeps the text exactly as given.
  if (auto v = update::parseVersion(r.version); !v) {
    return base::fail(base::Error::wrap(fmt::format("{}-Version {}", label, base::quote(r.version)), v.error()));
  }
  // artifacts is always present, as an empty object when the release has no file.
  nlohmann::json rel = {{"version", r.version}, {"artifacts", nlohmann::json::object()}};
  if (r.artifact) {
    auto a = artifactJSON(request, fmt::format("{}-Archiv", label), *r.artifact, text);
    if (!a) return base::fail(a.error());
    // A release holds at most one artifact, keyed by the request's platform.
    rel["artifacts"][request.platform] = std::move(*a);
  }
  return rel;
}

bool hasHTTPScheme(std::string_view url) {
  const std::string l = base::asciiLower(url.substr(0, 8));
  return l.starts_with("http://") || l.starts_with("https://");
}

}  // namespace

fs::path indexPathFor(const fs::path& archive) {
  // Appends to the whole file name instead of replacing the extension: "c.zip" becomes
  // "c.zip.index.json".
  fs::path index = archive;
  index += ".index.json";
  return index;
}

base::Error writeClientIndex(const ManifestText& text) {
  if (auto err = base::writeFileAtomic(text.clientIndex.path, text.clientIndex.text)) {
    return base::Error::wrap("Dateiindex schreiben", err);
  }
  return {};
}

std::string relativeURL(const fs::path& file, const fs::path& dir) {
  // lexically_relative looks only at the text, which is why callers canonicalise both paths first;
  // if it finds no relative path, the address is empty.
  const fs::path rel = file.lexically_relative(dir);
  std::string out;
  for (const auto& seg : rel) {
    if (!out.empty()) out += '/';
    // Each byte is encoded by itself: "client 1.2.zip" gives "client%201.2.zip" and a colon gives
    // %3A. '.' is unreserved, so ".." segments stay climbs.
    for (unsigned char c : seg.string()) {
      if (isUnreserved(c)) {
        out += static_cast<char>(c);
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
  }
  return out;
}

base::Result<ManifestText> buildManifest(const ManifestRequest& request) {
  // The text checks run before any archive is opened.
  if (request.platform.empty()) return base::fail(base::Error("Plattform-Schlüssel fehlt"));
  if (!request.baseURL.empty() && !hasHTTPScheme(request.baseURL)) {
    return base::fail(
        base::Error(fmt::format("Basis-URL {} muss mit http:// oder https:// beginnen", base::quote(request.baseURL))));
  }
  // An empty publication time is allowed and leaves the field out.
  if (!request.published.empty()) {
    if (auto err = update::checkPublicationTime(request.published)) return base::fail(err);
  }
  if (!request.client.artifact) return base::fail(base::Error("Client-Archiv fehlt"));
  const ArtifactFile& client = *request.client.artifact;
  // The executable's form is checked before checkZip, so a name such as "bin/" gets this message
  // instead of an archive lookup error.
  if (auto err = checkExecutablePath(client.executable)) return base::fail(err);
  if (auto err = checkZip(client.path, client.executable)) return base::fail(base::Error::wrap("Client-Archiv", err));
  // Only the desktop archive gets a bundle check; the plain launcher archive is only hashed.
  if (request.desktop && request.desktop->artifact) {
    if (auto err = checkLauncherArchive(request.desktop->artifact->path)) {
      return base::fail(base::Error::wrap("Desktop-Launcher-Archiv", err));
    }
  }

  ManifestText text;
  nlohmann::json m = {{"schema_version", kSchemaVersion}};
  if (!request.published.empty()) m["published"] = request.published;
  auto clientJSON = releaseJSON(request, "Client", request.client, text);
  if (!clientJSON) return base::fail(clientJSON.error());
  // This reference points into clientJSON, so the index is added to the artifact in place before
  // the release moves into m.
  auto& clientArtifact = (*clientJSON)["artifacts"][request.platform];
  // The digest from the first read lets clientIndexJSON notice an archive that changed between the
  // two reads.
  auto index = clientIndexJSON(request, client.path, clientArtifact["sha256"].get<std::string>(), text);
  if (!index) return base::fail(base::Error::wrap("Client-Archiv", index.error()));
  clientArtifact["index"] = std::move(*index);
  m["client"] = std::move(*clientJSON);
  // The launcher release is always written, though it may have no artifact.
  auto launcherJSON = releaseJSON(request, "Launcher", request.launcher, text);
  if (!launcherJSON) return base::fail(launcherJSON.error());
  m["launcher"] = std::move(*launcherJSON);
  if (request.desktop) {
    auto desktopJSON = releaseJSON(request, "Desktop-Launcher", *request.desktop, text);
    if (!desktopJSON) return base::fail(desktopJSON.error());
    // The desktop release nests inside launcher, under the key desktop.
    m["launcher"]["desktop"] = std::move(*desktopJSON);
  }
  try {
    // nlohmann::json's default object keeps keys sorted, so dump gives stable bytes; the final
    // newline ends the file.
    text.json = m.dump(2) + "\n";
  } catch (const nlohmann::json::exception& e) {
    // Only texts that are not UTF-8 (versions, paths) can make the writer fail.
    return base::fail(base::Error(fmt::format("Manifest erzeugen: {}", e.what())));
  }
  return text;
}

}  // namespace publish
