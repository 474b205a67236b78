// The certificate authorities a client trusts, from its setting or the environment.
#include "update/trust_store.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace update {

namespace {

// Unset and set-but-empty both come back as "", which is why trustStoreFor treats an empty
// variable as unset.
std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// An empty `from` means the path came from the explicit setting, so the message names only the
// path; otherwise it also names the variable the path came from.
base::Error unreadable(std::string_view from, std::string_view path, std::string_view why) {
  if (from.empty()) return base::Error(fmt::format("Zertifikatsdatei nicht lesbar: {} ({})", path, why));
  return base::Error(fmt::format("Zertifikate aus {} nicht lesbar: {} ({})", from, path, why));
}

// Callers pass errno straight from the call that failed, before anything else can overwrite it.
std::string errnoText(int err) {
  return base::Error::fromErrno(err).text();
}

}  // namespace

// The explicit setting returns with both variable fields empty, so checkTrustStore leaves it
// alone. CURL_CA_BUNDLE returns before SSL_CERT_DIR is read, so a folder named beside it is
// ignored.
TrustStore trustStoreFor(const std::string& caFile) {
  if (!caFile.empty()) return TrustStore{.file = caFile};
  TrustStore store;
  if (auto bundle = variable(kCurlCaBundleVariable); !bundle.empty()) {
    store.file = std::move(bundle);
    store.fileVariable = kCurlCaBundleVariable;
    return store;
  }
  if (auto file = variable(kCertFileVariable); !file.empty()) {
    store.file = std::move(file);
    store.fileVariable = kCertFileVariable;
  }
  // Independent of SSL_CERT_FILE: with only SSL_CERT_DIR=/d set, file stays empty and dir becomes
  // "/d".
  if (auto dir = variable(kCertDirVariable); !dir.empty()) {
    store.dir = std::move(dir);
    store.dirVariable = kCertDirVariable;
  }
  return store;
}

// Only paths that came from a variable are checked, and the first failure found is returned. An
// empty Error means nothing failed.
base::Error checkTrustStore(const TrustStore& store) {
  // The explicit setting is left to libcurl, whose failure trustStoreLoadError words.
  if (!store.fileVariable.empty() && ::access(store.file.c_str(), R_OK) != 0) {
    return unreadable(store.fileVariable, store.file, errnoText(errno));
  }
  if (!store.dirVariable.empty()) {
    // stat follows links, so a link to a folder passes as a folder.
    struct stat st {};
    if (::stat(store.dir.c_str(), &st) != 0) return unreadable(store.dirVariable, store.dir, errnoText(errno));
    if (!S_ISDIR(st.st_mode)) return unreadable(store.dirVariable, store.dir, "kein Ordner");
    // Searching (X_OK) is needed to open the hashed files inside by name, and reading (R_OK) to
    // list them.
    if (::access(store.dir.c_str(), R_OK | X_OK) != 0)
      return unreadable(store.dirVariable, store.dir, errnoText(errno));
  }
  return {};
}

// The folder is blamed only when one is set and libcurl's text mentions the path. Any other
// failure is put on the file.
base::Error trustStoreLoadError(const TrustStore& store, std::string_view detail) {
  // libcurl says "certificate path" when the folder failed, "certificate file" else.
  if (!store.dir.empty() && detail.find("certificate path") != std::string_view::npos) {
    return unreadable(store.dirVariable, store.dir, detail);
  }
  // No file was named, so it was libcurl's built-in system location that failed.
  if (store.file.empty()) return base::Error(fmt::format("Zertifikate des Systems nicht lesbar ({})", detail));
  return unreadable(store.fileVariable, store.file, detail);
}

}  // namespace update
