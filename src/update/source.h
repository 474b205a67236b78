// The update source policy: which manifest addresses are acceptable, and the HTTP
// client for an update source (internet, or held to one LAN server).
#pragma once

#include <netinet/in.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/files.h"
#include "update/http.h"
#include "update/manifest.h"

namespace update {

// Time allowed for one connection attempt of the LAN dialer.
inline constexpr std::chrono::milliseconds kLANDialTimeout = std::chrono::seconds(10);

inline constexpr std::string_view kBadManifestURLMessage =
    "Bitte eine vollständige HTTP(S)-Manifest-Adresse ohne Zugangsdaten eingeben";

// An IPv4 or IPv6 address, with the IPv6 zone (interface) when there is one.
struct IpAddress {
  int family = AF_INET;                  // AF_INET or AF_INET6
  std::array<std::uint8_t, 16> bytes{};  // first 4 used for AF_INET
  std::uint32_t scopeId = 0;             // IPv6 interface index, 0 when none
  std::string zone;                      // IPv6 zone name as written or looked up

  // An IP literal, optionally with "%zone" for IPv6; nullopt when not a literal.
  static std::optional<IpAddress> parse(std::string_view text);
  // "10.1.2.3", "fe80::1%en0".
  std::string text() const;
};

// Private, loopback or link-local unicast (IPv4-mapped IPv6 counts as its IPv4).
bool isLocalAddress(const IpAddress& addr);

// Name resolution to all addresses of a host, IPv4 and IPv6, in the resolver's order.
using Resolver = std::function<base::Result<std::vector<IpAddress>>(const base::Context& ctx, const std::string& host)>;
// getaddrinfo (multicast-DNS names through the system's name service).
base::Result<std::vector<IpAddress>> systemResolve(const base::Context& ctx, const std::string& host);

// "[fe80::1%en0]:8088", "10.1.2.3:8088": the text an attempt dials.
std::string dialTarget(const IpAddress& addr, int port);

// The LAN dialer's vetting (the HttpClient then connects to the result in order,
// one attempt of SourceOptions::dialTimeout each): resolves `host` to all its
// addresses and refuses unless every one is local ("LAN-Server nicht gefunden",
// "LAN-only: %s ist keine lokale Netzwerkadresse"). Resolver errors pass unchanged.
base::Result<std::vector<DialAddress>> lanDialAddresses(const base::Context& ctx, const std::string& host, int port,
                                                        const Resolver& resolver);

// Same scheme, same host (letter case aside), same port once the scheme's default
// stands in for a missing one, no user information; otherwise "LAN-only: Adresse außerhalb des eingestellten
// LAN-Servers abgelehnt: %s" with the redacted address.
base::Error checkOrigin(const Url& url, const Url& base);

// The request guard of a LAN-only client: every request must have base's origin.
RequestGuard originTransport(Url base);
// The redirect policy of a LAN-only client: "zu viele Weiterleitungen" at the
// tenth redirect, otherwise the target must pass checkOrigin.
RedirectPolicy lanRedirectPolicy(Url base);

// The manifest address check of both modes; kBadManifestURLMessage when refused.
base::Result<Url> checkManifestURL(std::string_view manifestURL);

struct SourceOptions {
  std::chrono::milliseconds timeout = kClientTimeout;
  std::chrono::milliseconds connectTimeout = kConnectTimeout;
  std::chrono::milliseconds dialTimeout = kLANDialTimeout;
  std::chrono::milliseconds stallTime = kStallTime;
  std::int64_t stallBytes = kStallBytes;
  Resolver resolver;  // empty: systemResolve
  // The download budget the client's transfers draw from; empty: none.
  std::shared_ptr<RateLimiter> limiter;
};

// A new client for the update source at `manifestURL`. No network access.
// Internet mode: environment proxies, default redirect policy. LAN-only: no
// proxy, the LAN dialer, origin guard and LAN redirect policy.
base::Result<std::shared_ptr<HttpClient>> SourceClient(std::string_view manifestURL, bool lanOnly,
                                                       const SourceOptions& options = {});

// Every address in the manifest's launcher and client releases (artifacts,
// downloads, desktop releases to any depth) must have the manifest's origin.
base::Error ValidateSource(std::string_view manifestURL, const Manifest& manifest);

}  // namespace update
