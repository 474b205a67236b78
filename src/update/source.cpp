#include "update/source.h"
namespace update {
namespace { const base::Error kTodo("nicht implementiert"); }
std::optional<IpAddress> IpAddress::parse(std::string_view) { return std::nullopt; }
std::string IpAddress::text() const { return {}; }
bool isLocalAddress(const IpAddress&) { return false; }
base::Result<std::vector<IpAddress>> systemResolve(const base::Context&, const std::string&) { return base::fail(kTodo); }
std::string dialTarget(const IpAddress&, int) { return {}; }
base::Result<base::UniqueFd> dialLAN(const base::Context&, const std::string&, int, const Resolver&, std::chrono::milliseconds) { return base::fail(kTodo); }
base::Error checkOrigin(const Url&, const Url&) { return kTodo; }
RequestGuard originTransport(Url) { return {}; }
RedirectPolicy lanRedirectPolicy(Url) { return {}; }
base::Result<Url> checkManifestURL(std::string_view) { return base::fail(kTodo); }
base::Result<std::shared_ptr<HttpClient>> SourceClient(std::string_view, bool, const SourceOptions&) { return NewHttpClient(); }
base::Error ValidateSource(std::string_view, const Manifest&) { return {}; }
}  // namespace update
