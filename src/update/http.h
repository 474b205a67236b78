// The HTTP client of the update engine: libcurl transfers with our own redirect loop,
// a per-request guard, a redirect policy, an optional dialer and cancellation by context.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/files.h"
#include "update/rate_limit.h"

namespace update {

// Overall time-out of a client: connecting, every redirect and the whole body.
inline constexpr std::chrono::milliseconds kClientTimeout = std::chrono::minutes(30);
inline constexpr std::chrono::milliseconds kConnectTimeout = std::chrono::seconds(30);
// A streaming transfer fails once fewer than kStallBytes arrived within kStallTime.
inline constexpr std::chrono::milliseconds kStallTime = std::chrono::seconds(60);
inline constexpr std::int64_t kStallBytes = 4096;
// Body chunks handed to a ResponseHandler are at most this long.
inline constexpr std::size_t kMaxBodyChunk = 32 * 1024;
// The default redirect policy refuses a redirect once this many requests were made.
inline constexpr std::size_t kMaxRequests = 10;

// What an address says of itself as typed, read with RFC 3986's grammar before a
// URL library makes something of it (libcurl, for one, takes "http:///host/x" and
// "http:host" as addresses of "host").
struct AddressForm {
  std::string scheme;      // lower case; empty for a relative reference
  bool authority = false;  // "//" follows the scheme, or begins the reference
  bool host = false;       // that authority names a non-empty host
};
AddressForm addressForm(std::string_view text);

// A parsed URL (RFC 3986, through libcurl's URL API). Immutable value.
class Url {
 public:
  // Parses an absolute URL of any scheme. Failure carries the parser's text. An
  // http or https address must name a host as typed.
  static base::Result<Url> parse(std::string_view text);

  // Resolves a reference (absolute or relative, RFC 3986) against this URL.
  // An empty reference gives this URL without its fragment. A reference that
  // brings its own http(s) scheme or authority must name a host as typed.
  base::Result<Url> resolve(std::string_view reference) const;

  // The full text form.
  const std::string& text() const { return text_; }
  // The text form with a password replaced by "xxxxx".
  const std::string& redacted() const { return redacted_; }
  // Lower-case scheme ("https").
  const std::string& scheme() const { return scheme_; }
  // Host as written, IPv6 literals in brackets, without zone ("[fe80::1]", "Example.test").
  const std::string& host() const { return host_; }
  // The IPv6 zone, empty when none.
  const std::string& zone() const { return zone_; }
  // The port as written; empty when the URL names none.
  const std::string& port() const { return port_; }
  // The port to connect to: the written one or the scheme's default (0 when unknown).
  int effectivePort() const;
  // Host and port as written ("host:8088" or "host"): the host text of an origin.
  std::string hostPort() const;
  bool hasUserInfo() const { return hasUserInfo_; }
  bool hasFragment() const { return hasFragment_; }

 private:
  friend struct UrlBuilder;
  std::string text_, scheme_, host_, zone_, port_;
  std::string redacted_;  // text_ with the password masked
  bool hasUserInfo_ = false;
  bool hasFragment_ = false;
};

// One request. Only GET without a body is needed by the update engine.
struct Request {
  std::string method = "GET";
  Url url;
  // A body that may rightly take longer than the client's overall time-out (an
  // artifact of gigabytes on a slow line): the overall time-out then only bounds
  // the time until the response head, and the stall limit bounds the rest.
  bool streaming = false;
  // Further header lines ("Range", "If-Range", "Accept-Encoding"), sent on every hop
  // as given; names and values must hold no line breaks.
  std::vector<std::pair<std::string, std::string>> headers;

  // A GET request for `url`; fails when the text does not parse as an absolute URL.
  static base::Result<Request> get(std::string_view url);
};

// The head of the final response, as seen before its body.
struct Response {
  int status = 0;
  // Code and reason phrase, "404 Not Found" (the reason is filled in when the
  // server sent none, as HTTP/2 servers do).
  std::string statusLine;
  // Announced body length; -1 when the server announced none.
  std::int64_t contentLength = -1;
  // The URL of the request that produced this response (after all redirects).
  Url url;
  // These header fields as sent (white space around the value removed), empty when
  // absent: what byte ranges and their validators need.
  std::string contentRange;
  std::string contentEncoding;
  std::string etag;
  std::string lastModified;
};

// What a status says about the request when it is not the answer wanted: notFound
// for 404 and 410, refusedByServer for every other 4xx and 5xx, unknown for the rest
// (a 204 or 304 refuses nothing; it is merely not the body asked for).
base::ErrorCode statusErrorCode(int status);
// "HTTP <status line>", coded by statusErrorCode.
base::Error statusError(const Response& response);

// The validator that If-Range may carry for `response`'s bytes: its strong entity tag,
// else its Last-Modified date; empty when it has neither in a shape isRangeValidator
// accepts (a weak tag promises no identical bytes).
std::string rangeValidator(const Response& response);

// Receives the final response of a request. Both calls run on the thread that
// called HttpClient::send. An error returned from either call stops the transfer,
// and send returns exactly that error.
class ResponseHandler {
 public:
  virtual ~ResponseHandler() = default;
  // Once, before any body bytes (also for an empty body).
  virtual base::Error onResponse(const Response& response) = 0;
  // The body in order, in chunks of at most kMaxBodyChunk bytes; every chunk but
  // the last is exactly kMaxBodyChunk long.
  virtual base::Error onBody(std::string_view chunk) = 0;
};

// One address a new connection may go to, with the text form used in errors
// ("[fe80::1%en0]:8088", "10.1.2.3:8088").
struct DialAddress {
  sockaddr_storage addr{};
  socklen_t length = 0;
  std::string text;
};

// Replaces libcurl's name resolution for new connections: resolves host (as in the
// URL, without brackets, "%zone" appended for a zoned IPv6 literal) and vets every
// address before any connection is tried. The client then connects to these
// addresses only, in order, each attempt bounded by ClientSettings::attemptTimeout
// and the context; the first that connects is used, else the last attempt's error
// is returned. Called only when no cached connection can be reused.
using Dialer =
    std::function<base::Result<std::vector<DialAddress>>(const base::Context& ctx, const std::string& host, int port)>;
// Asked before every request is sent, redirects included; an error stops the call.
using RequestGuard = std::function<base::Error(const Request& request)>;
// Asked before a redirect is followed, with the new request and the requests made
// so far in this call (the first one included).
using RedirectPolicy = std::function<base::Error(const Request& next, std::span<const Request> via)>;

struct ClientSettings {
  // Covers connecting, all redirects and the whole body (of a streaming request:
  // until its response head); zero means none.
  std::chrono::milliseconds timeout = kClientTimeout;
  // A streaming request fails when fewer than stallBytes arrive within stallTime.
  std::chrono::milliseconds stallTime = kStallTime;
  std::int64_t stallBytes = kStallBytes;
  std::chrono::milliseconds connectTimeout = kConnectTimeout;
  // Proxies from the environment (http_proxy, https_proxy, no_proxy, ...) or none.
  bool environmentProxy = true;
  // With a dialer: no proxy, and this time-out for each connection attempt.
  Dialer dialer;  // empty: libcurl resolves and connects by itself
  std::chrono::milliseconds attemptTimeout = std::chrono::seconds(10);
  // Certificate authorities to trust instead of the system's (PEM file); empty: those
  // the environment names (see trustStoreFor), else the system's. Verification itself
  // is never switched off.
  std::string caFile;
  RequestGuard guard;             // empty: every request may be sent
  RedirectPolicy redirectPolicy;  // empty: defaultRedirectPolicy
  // Every body chunk is paid for here before the handler sees it, so all transfers of
  // the client (and of other clients sharing it) keep to one rate; empty: no limit.
  std::shared_ptr<RateLimiter> limiter;
};

// Refuses a redirect once kMaxRequests requests were made.
base::Error defaultRedirectPolicy(const Request& next, std::span<const Request> via);

// A libcurl client. Thread-safe: any number of threads may call send at once;
// each request has its own easy handle, and connections are cached across
// requests. Made only through create, held through shared_ptr.
class HttpClient {
 public:
  static std::shared_ptr<HttpClient> create(ClientSettings settings = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends `request`, follows redirects (each hop through the guard and the
  // redirect policy; https never leads to http), and hands the final response to `handler`. Blocks the
  // calling thread. A cancelled or expired `ctx` ends the transfer at any point
  // with an error whose cause is ctx.err(). Errors other than the handler's read
  // "<METHOD> <redacted url>: <detail>", and keep the operating system's code
  // (see isNoRouteToHost). Whether a failure came before or during the body
  // tells the handler itself: onResponse was called or not.
  base::Error send(const base::Context& ctx, const Request& request, ResponseHandler& handler);

  // Closes cached connections that no transfer uses; transfers in flight keep theirs.
  void closeIdleConnections();

  const ClientSettings& settings() const;

  struct Impl;

 private:
  explicit HttpClient(ClientSettings settings);
  std::unique_ptr<Impl> impl_;
};

// A plain client: environment proxies, no restrictions, the given overall time-out.
std::shared_ptr<HttpClient> NewHttpClient(std::chrono::milliseconds timeout = kClientTimeout);

// True when the error's chain carries EHOSTUNREACH ("No route to host").
bool isNoRouteToHost(const base::Error& err);

}  // namespace update
