// Update source policy: manifest address check, local-network addresses, the LAN
// dialer's vetting, origin checks and the two kinds of source client.
#include "update/source.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <net/if.h>
#include <netdb.h>

#include <algorithm>
#include <cstring>

#include "base/quote.h"
#include "base/text.h"

namespace update {

namespace {

IpAddress fromSockaddr(const sockaddr* sa) {
  IpAddress a;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    a.family = AF_INET;
    std::memcpy(a.bytes.data(), &in->sin_addr, 4);
  } else {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    a.family = AF_INET6;
    std::memcpy(a.bytes.data(), &in6->sin6_addr, 16);
    a.scopeId = in6->sin6_scope_id;
    if (a.scopeId != 0) {
      char name[IF_NAMESIZE] = {};
      a.zone = ::if_indextoname(a.scopeId, name) ? std::string(name) : std::to_string(a.scopeId);
    }
  }
  return a;
}

DialAddress toDialAddress(const IpAddress& ip, int port) {
  DialAddress d;
  if (ip.family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&d.addr);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<std::uint16_t>(port));
    std::memcpy(&in->sin_addr, ip.bytes.data(), 4);
    d.length = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&d.addr);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<std::uint16_t>(port));
    std::memcpy(&in6->sin6_addr, ip.bytes.data(), 16);
    in6->sin6_scope_id = ip.scopeId;
    d.length = sizeof(sockaddr_in6);
  }
  d.text = dialTarget(ip, port);
  return d;
}

// Addresses in messages are shown up to this length; they may come from a manifest.
constexpr std::size_t kShownAddress = 256;

const base::Error& badManifestURL() {
  static const base::Error err{std::string(kBadManifestURLMessage)};
  return err;
}

base::Error checkRelease(const Url& base, const Release& top) {
  // The desktop chain is walked in a loop, so no depth can exhaust the stack.
  for (const Release* r = &top; r != nullptr; r = r->Desktop.get()) {
    for (const auto* map : {&r->Artifacts, &r->Downloads}) {
      for (const auto& [key, artifact] : *map) {
        for (const std::string* url : {&artifact.URL, artifact.Index ? &artifact.Index->URL : nullptr}) {
          if (url == nullptr) continue;
          auto resolved = base.resolve(*url);
          if (!resolved) return resolved.error();
          if (auto err = checkOrigin(*resolved, base)) return err;
        }
      }
    }
  }
  return {};
}

}  // namespace

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  std::string addr(text);
  std::string zone;
  if (auto pct = addr.find('%'); pct != std::string::npos) {
    zone = addr.substr(pct + 1);
    addr.resize(pct);
    if (zone.empty()) return std::nullopt;
  }
  IpAddress a;
  if (zone.empty() && ::inet_pton(AF_INET, addr.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET;
    return a;
  }
  if (::inet_pton(AF_INET6, addr.c_str(), a.bytes.data()) != 1) return std::nullopt;
  a.family = AF_INET6;
  if (!zone.empty()) {
    a.zone = zone;
    a.scopeId = ::if_nametoindex(zone.c_str());
    if (a.scopeId == 0 && std::ranges::all_of(zone, [](char c) { return c >= '0' && c <= '9'; }) && zone.size() < 10) {
      a.scopeId = static_cast<std::uint32_t>(std::stoul(zone));
    }
  }
  return a;
}

std::string IpAddress::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(family, bytes.data(), buf, sizeof buf);
  std::string s(buf);
  if (family == AF_INET6 && !zone.empty()) s += "%" + zone;
  return s;
}

bool isLocalAddress(const IpAddress& addr) {
  const auto& b = addr.bytes;
  const std::uint8_t* v4 = nullptr;
  if (addr.family == AF_INET) {
    v4 = b.data();
  } else {
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b.data(), kMapped, 12) == 0) v4 = b.data() + 12;
  }
  if (v4) {
    return v4[0] == 10 || (v4[0] == 172 && (v4[1] & 0xf0) == 16) || (v4[0] == 192 && v4[1] == 168) || v4[0] == 127 ||
           (v4[0] == 169 && v4[1] == 254);
  }
  static constexpr std::uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return (b[0] & 0xfe) == 0xfc                       // fc00::/7 private
         || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80)  // fe80::/10 link-local
         || std::memcmp(b.data(), kLoopback, 16) == 0;
}

base::Result<std::vector<IpAddress>> systemResolve(const base::Context&, const std::string& host) {
  if (auto literal = IpAddress::parse(host)) return std::vector<IpAddress>{*literal};
  // getaddrinfo cannot be interrupted; the caller's deadline ends the request once
  // it returns. It is the system's resolver, so multicast-DNS names work where the
  // name service is set up for them.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    const auto name = base::quoteShort(host);
    if (rc == EAI_SYSTEM) return base::fail(base::Error::fromErrno(errno, fmt::format("Servername {} auflösen", name)));
    if (rc == EAI_AGAIN) {
      return base::fail(
          base::Error(fmt::format("Servername {} ist gerade nicht auflösbar ({})", name, ::gai_strerror(rc))));
    }
    if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_FAIL || rc == EAI_ADDRFAMILY) {
      return base::fail(base::Error(fmt::format("Servername {} nicht gefunden ({})", name, ::gai_strerror(rc))));
    }
    return base::fail(base::Error(fmt::format("Servername {} auflösen: {}", name, ::gai_strerror(rc))));
  }
  std::vector<IpAddress> out;
  for (auto* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    auto a = fromSockaddr(ai->ai_addr);
    bool seen = std::ranges::any_of(
        out, [&](const IpAddress& o) { return o.family == a.family && o.bytes == a.bytes && o.scopeId == a.scopeId; });
    if (!seen) out.push_back(std::move(a));
  }
  ::freeaddrinfo(res);
  return out;
}

std::string dialTarget(const IpAddress& addr, int port) {
  auto text = addr.text();
  if (text.find(':') != std::string::npos) text = "[" + text + "]";
  return text + ":" + std::to_string(port);
}

base::Result<std::vector<DialAddress>> lanDialAddresses(const base::Context& ctx, const std::string& host, int port,
                                                        const Resolver& resolver) {
  auto addrs = resolver ? resolver(ctx, host) : systemResolve(ctx, host);
  if (!addrs) return base::fail(addrs.error());
  if (addrs->empty()) return base::fail(base::Error("LAN-Server nicht gefunden"));
  // Every address is vetted before any connection is tried.
  for (const auto& a : *addrs) {
    if (!isLocalAddress(a)) {
      return base::fail(
          base::Error(fmt::format("LAN-only: {} ist keine lokale Netzwerkadresse", base::clip(host, kShownAddress))));
    }
  }
  std::vector<DialAddress> out;
  out.reserve(addrs->size());
  for (const auto& a : *addrs) out.push_back(toDialAddress(a, port));
  return out;
}

base::Error checkOrigin(const Url& url, const Url& base) {
  // "host:80" and "host" are the same server for http (":443" for https).
  if (url.scheme() == base.scheme() && base::equalsIgnoringCase(url.host(), base.host()) &&
      base::equalsIgnoringCase(url.zone(), base.zone()) && url.effectivePort() == base.effectivePort() &&
      !url.hasUserInfo()) {
    return {};
  }
  return base::Error("LAN-only: Adresse außerhalb des eingestellten LAN-Servers abgelehnt: " +
                     base::clip(url.redacted(), kShownAddress));
}

RequestGuard originTransport(Url base) {
  return [base = std::move(base)](const Request& request) { return checkOrigin(request.url, base); };
}

RedirectPolicy lanRedirectPolicy(Url base) {
  return [base = std::move(base)](const Request& next, std::span<const Request> via) {
    if (via.size() >= kMaxRequests) return base::Error("zu viele Weiterleitungen");
    return checkOrigin(next.url, base);
  };
}

base::Result<Url> checkManifestURL(std::string_view manifestURL) {
  auto url = Url::parse(manifestURL);
  if (!url) return base::fail(badManifestURL());
  std::string_view host = url->host();
  if (host.empty() || host == "[]") return base::fail(badManifestURL());
  if (url->scheme() != "http" && url->scheme() != "https") return base::fail(badManifestURL());
  if (url->hasUserInfo() || url->hasFragment()) return base::fail(badManifestURL());
  return url;
}

base::Result<std::shared_ptr<HttpClient>> SourceClient(std::string_view manifestURL, bool lanOnly,
                                                       const SourceOptions& options) {
  auto base = checkManifestURL(manifestURL);
  if (!base) return base::fail(base.error());
  ClientSettings settings;
  settings.timeout = options.timeout;
  settings.connectTimeout = options.connectTimeout;
  settings.stallTime = options.stallTime;
  settings.stallBytes = options.stallBytes;
  settings.limiter = options.limiter;
  if (lanOnly) {
    settings.environmentProxy = false;
    settings.dialer = [resolver = options.resolver](const base::Context& ctx, const std::string& host, int port) {
      return lanDialAddresses(ctx, host, port, resolver);
    };
    settings.attemptTimeout = options.dialTimeout;
    settings.guard = originTransport(*base);
    settings.redirectPolicy = lanRedirectPolicy(*base);
  }
  return HttpClient::create(std::move(settings));
}

base::Error ValidateSource(std::string_view manifestURL, const Manifest& manifest) {
  auto base = Url::parse(manifestURL);
  if (!base) return base.error();
  if (auto err = checkRelease(*base, manifest.Launcher)) return err;
  return checkRelease(*base, manifest.Client);
}

}  // namespace update
