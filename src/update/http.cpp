#include "update/http.h"
namespace update {
namespace { const base::Error kTodo("nicht implementiert"); }
base::Result<Url> Url::parse(std::string_view) { return base::fail(kTodo); }
base::Result<Url> Url::resolve(std::string_view) const { return base::fail(kTodo); }
std::string Url::redacted() const { return text_; }
int Url::effectivePort() const { return 0; }
std::string Url::hostPort() const { return host_; }
base::Result<Request> Request::get(std::string_view) { return base::fail(kTodo); }
base::Error defaultRedirectPolicy(const Request&, std::span<const Request>) { return {}; }
struct HttpClient::Impl { ClientSettings settings; };
std::shared_ptr<HttpClient> HttpClient::create(ClientSettings s) { return std::shared_ptr<HttpClient>(new HttpClient(std::move(s))); }
HttpClient::HttpClient(ClientSettings s) : impl_(new Impl{std::move(s)}) {}
HttpClient::~HttpClient() = default;
base::Error HttpClient::send(const base::Context&, const Request&, ResponseHandler&) { return kTodo; }
void HttpClient::closeIdleConnections() {}
const ClientSettings& HttpClient::settings() const { return impl_->settings; }
std::shared_ptr<HttpClient> NewHttpClient(std::chrono::milliseconds t) { ClientSettings s; s.timeout = t; return HttpClient::create(s); }
bool isNoRouteToHost(const base::Error& err) { return base::hasCode(err, std::errc::host_unreachable); }
}  // namespace update
