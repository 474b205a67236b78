// Where the HTTP client finds the certificate authorities it trusts: the explicit
// setting, or the environment variables that OpenSSL-based tools and curl read.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace update {

inline constexpr const char* kCurlCaBundleVariable = "CURL_CA_BUNDLE";
inline constexpr const char* kCertFileVariable = "SSL_CERT_FILE";
inline constexpr const char* kCertDirVariable = "SSL_CERT_DIR";

// A PEM bundle (libcurl's CAINFO) and a folder of hashed certificates (CAPATH). An
// empty one leaves libcurl's built-in location, the system's, in place. Either way
// the server's certificate is checked; nothing here can switch that off.
struct TrustStore {
  std::string file;
  std::string dir;
  // The variable each was read from; empty for the explicit setting and for none.
  std::string fileVariable;
  std::string dirVariable;
};

// The trust store of a client, read once when it is made. An explicit `caFile` wins
// and the environment is not consulted. Otherwise, as curl's command-line tool reads
// it: CURL_CA_BUNDLE names the bundle and nothing else is read; without it,
// SSL_CERT_FILE names the bundle and SSL_CERT_DIR the folder. An empty variable
// counts as unset.
TrustStore trustStoreFor(const std::string& caFile);

// Before a TLS transfer: what a variable names must be there, a readable file or a
// folder. Without this check libcurl would take a missing folder for an empty one and
// call every server untrustworthy, which points the player at the wrong end.
base::Error checkTrustStore(const TrustStore& store);

// libcurl could not load the bundle (missing, unreadable or holding no certificate):
// says which bundle, and the variable it came from; `detail` is libcurl's text.
base::Error trustStoreLoadError(const TrustStore& store, std::string_view detail);

}  // namespace update
