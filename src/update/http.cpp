// libcurl transfers for the update engine.
#include "update/http.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <vector>

#include "base/mutex.h"
#include "base/quote.h"
#include "base/text.h"
#include "update/trust_store.h"
#include "update/validator.h"

namespace update {

namespace {

using namespace std::chrono_literals;

void globalInit() {
  // curl_global_init is not thread-safe itself; once per process is what it wants.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlHandle {
  CURLU* h;
  explicit UrlHandle(CURLU* handle) : h(handle) {}
  ~UrlHandle() {
    if (h) curl_url_cleanup(h);
  }
  UrlHandle(const UrlHandle&) = delete;
  UrlHandle& operator=(const UrlHandle&) = delete;

  // nullopt when the part is absent.
  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

base::Error urlError(CURLUcode rc) {
  return base::Error(fmt::format("ungültige URL ({})", curl_url_strerror(rc)));
}

// Header lines and curl's error texts end in a line break; blanks and tabs pad values.
constexpr base::Blanks kHeaderBlanks{.front = " \t", .back = " \t\r\n"};

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 410:
      return "Gone";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// libcurl's receive buffer. Larger than a body chunk so that one read from the
// socket yields several whole chunks, handed over without copying; fixed, so
// memory does not grow with the body.
constexpr std::size_t kReceiveBuffer = 256 * 1024;

// Addresses in messages are shown up to this length; they may come from a manifest.
constexpr std::size_t kShownURL = 256;
// libcurl's detail text is kept in messages up to this length.
constexpr std::size_t kDetailLimit = 300;

base::Error clientTimeout() {
  return base::Error::withCause("Zeitlimit des HTTP-Clients überschritten", base::Error::deadlineExceeded());
}

std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

// Our own words for the failures a player meets most; libcurl's detail follows in
// parentheses. Empty where libcurl's text is all there is to say.
std::string transportText(CURLcode rc, std::string_view detail, int osErr) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return "Servername nicht gefunden";
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "Name des Proxys nicht gefunden";
    case CURLE_COULDNT_CONNECT:
      if (osErr == ECONNREFUSED) return "Verbindung abgelehnt";
      if (osErr == EHOSTUNREACH || osErr == ENETUNREACH) return "Server nicht erreichbar";
      if (osErr == ETIMEDOUT) return "Zeitüberschreitung beim Verbindungsaufbau";
      return "Verbindung fehlgeschlagen";
    case CURLE_OPERATION_TIMEDOUT:
      return "Zeitüberschreitung";
    case CURLE_PEER_FAILED_VERIFICATION:
      // OpenSSL's reasons as libcurl words them ("certificate has expired", "no
      // alternative certificate subject name matches target host name").
      if (detail.find("expired") != std::string_view::npos) return "Zertifikat des Servers ist abgelaufen";
      if (detail.find("not yet valid") != std::string_view::npos) return "Zertifikat des Servers ist noch nicht gültig";
      if (detail.find("host name") != std::string_view::npos || detail.find("subject name") != std::string_view::npos ||
          detail.find("does not match") != std::string_view::npos) {
        return "Zertifikat des Servers gilt für einen anderen Namen";
      }
      return "Zertifikat des Servers ist nicht vertrauenswürdig";
    case CURLE_SSL_CONNECT_ERROR:
      return "sichere Verbindung (TLS) fehlgeschlagen";
    case CURLE_GOT_NOTHING:
      return "Server hat die Verbindung ohne Antwort geschlossen";
    case CURLE_PARTIAL_FILE:
      return "Übertragung unvollständig";
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      return "Verbindung unterbrochen";
    default:
      return {};
  }
}

// A failed connection attempt to one address of the dialer, errno kept.
base::Error dialFailure(std::string_view target, int osErr) {
  const auto sys = base::Error::fromErrno(osErr).text();
  const std::error_code code(osErr, std::generic_category());
  if (osErr == ECONNREFUSED)
    return base::Error::withCode(fmt::format("Verbindung zu {} abgelehnt ({})", target, sys), code);
  if (osErr == EHOSTUNREACH || osErr == ENETUNREACH) {
    return base::Error::withCode(fmt::format("Verbindung zu {}: Server nicht erreichbar ({})", target, sys), code);
  }
  return base::Error::withCode(fmt::format("Verbindung zu {} fehlgeschlagen ({})", target, sys), code);
}

bool isRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// ---- Url ------------------------------------------------------------------

AddressForm addressForm(std::string_view text) {
  AddressForm form;
  auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto isSchemeChar = [&](char c) { return isAlpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; };
  std::string_view rest = text;
  if (auto colon = text.find(':'); colon != std::string_view::npos && colon > 0 && isAlpha(text[0])) {
    auto candidate = text.substr(0, colon);
    if (std::ranges::all_of(candidate, isSchemeChar)) {
      form.scheme = base::asciiLower(candidate);
      rest = text.substr(colon + 1);
    }
  }
  if (!rest.starts_with("//")) return form;
  form.authority = true;
  auto authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  if (authority.starts_with('[')) {
    host = authority.substr(
        1, authority.find(']') == std::string_view::npos ? authority.size() - 1 : authority.find(']') - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  form.host = !host.empty();
  return form;
}

namespace {

bool isHTTPScheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https";
}

// An http(s) address, or a reference with an authority, must say which server it
// means; the URL library would otherwise take one from the path.
base::Error checkTypedHost(std::string_view text, bool reference) {
  const auto form = addressForm(text);
  const bool needsHost = isHTTPScheme(form.scheme) || (reference && form.scheme.empty() && form.authority);
  if (needsHost && !form.host) return base::Error("ungültige URL (kein Servername)");
  return {};
}

}  // namespace

struct UrlBuilder {
  static base::Result<Url> from(const UrlHandle& u) {
    auto text = u.get(CURLUPART_URL);
    auto scheme = u.get(CURLUPART_SCHEME);
    if (!text || !scheme) return base::fail(urlError(CURLUE_MALFORMED_INPUT));
    Url out;
    out.text_ = *text;
    out.scheme_ = *scheme;
    out.host_ = u.get(CURLUPART_HOST).value_or("");
    out.zone_ = u.get(CURLUPART_ZONEID).value_or("");
    out.port_ = u.get(CURLUPART_PORT).value_or("");
    out.hasUserInfo_ = u.get(CURLUPART_USER).has_value() || u.get(CURLUPART_PASSWORD).has_value() ||
                       u.get(CURLUPART_OPTIONS).has_value();
    out.hasFragment_ = u.get(CURLUPART_FRAGMENT).has_value();
    out.redacted_ = out.text_;
    if (u.get(CURLUPART_PASSWORD)) {
      UrlHandle copy(curl_url_dup(u.h));
      if (copy.h && curl_url_set(copy.h, CURLUPART_PASSWORD, "xxxxx", 0) == CURLUE_OK) {
        out.redacted_ = copy.get(CURLUPART_URL).value_or("");
      } else {
        out.redacted_.clear();
      }
    }
    return out;
  }
};

base::Result<Url> Url::parse(std::string_view text) {
  globalInit();
  if (text.find('\0') != std::string_view::npos) return base::fail(urlError(CURLUE_MALFORMED_INPUT));
  if (auto err = checkTypedHost(text, false)) return base::fail(err);
  UrlHandle u(curl_url());
  if (!u.h) return base::fail(base::Error("kein Speicher für URL"));
  const std::string s(text);
  if (auto rc = curl_url_set(u.h, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME)) return base::fail(urlError(rc));
  return UrlBuilder::from(u);
}

base::Result<Url> Url::resolve(std::string_view reference) const {
  globalInit();
  if (reference.find('\0') != std::string_view::npos) return base::fail(urlError(CURLUE_MALFORMED_INPUT));
  if (auto err = checkTypedHost(reference, true)) return base::fail(err);
  UrlHandle u(curl_url());
  if (!u.h) return base::fail(base::Error("kein Speicher für URL"));
  if (auto rc = curl_url_set(u.h, CURLUPART_URL, text_.c_str(), CURLU_NON_SUPPORT_SCHEME))
    return base::fail(urlError(rc));
  // A reference never inherits the base's fragment (RFC 3986, 5.2.2).
  curl_url_set(u.h, CURLUPART_FRAGMENT, nullptr, 0);
  if (!reference.empty()) {
    const std::string s(reference);
    if (s.front() == '#') {
      // libcurl would take "#x" for a relative path; it only replaces the fragment.
      if (auto rc = curl_url_set(u.h, CURLUPART_FRAGMENT, s.c_str() + 1, 0)) return base::fail(urlError(rc));
    } else if (auto rc = curl_url_set(u.h, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME)) {
      return base::fail(urlError(rc));
    }
  }
  return UrlBuilder::from(u);
}

int Url::effectivePort() const {
  int port = 0;
  if (!port_.empty()) {
    auto [p, ec] = std::from_chars(port_.data(), port_.data() + port_.size(), port);
    return ec == std::errc() && p == port_.data() + port_.size() ? port : 0;
  }
  if (scheme_ == "http") return 80;
  if (scheme_ == "https") return 443;
  return 0;
}

std::string Url::hostPort() const {
  std::string s = host_;
  if (!zone_.empty()) {
    s.insert(s.size() - 1, "%" + zone_);  // inside the brackets of the IPv6 literal
  }
  if (!port_.empty()) s += ":" + port_;
  return s;
}

base::Result<Request> Request::get(std::string_view url) {
  auto parsed = Url::parse(url);
  if (!parsed) return base::fail(parsed.error());
  return Request{"GET", std::move(*parsed), false, {}};
}

std::string rangeValidator(const Response& response) {
  if (isStrongEntityTag(response.etag)) return response.etag;
  if (isHttpDate(response.lastModified)) return response.lastModified;
  return {};
}

base::Error defaultRedirectPolicy(const Request&, std::span<const Request> via) {
  if (via.size() >= kMaxRequests) return base::Error(fmt::format("nach {} Weiterleitungen abgebrochen", kMaxRequests));
  return {};
}

// ---- HttpClient -----------------------------------------------------------

namespace {

// The connection cache shared by the transfers of one client. closeIdleConnections
// replaces it; the old one is cleaned up (closing its connections) once the last
// transfer that uses it has ended. libcurl locks it from the transfers' threads
// through lock and unlock, one mutex per kind of shared data.
class Share {
 public:
  Share() : sh_(curl_share_init()) {
    if (!sh_) return;
    curl_share_setopt(sh_, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(sh_, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(sh_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Share() {
    if (sh_) curl_share_cleanup(sh_);
  }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;
  CURLSH* get() const { return sh_; }

 private:
  // libcurl pairs these calls itself, across two callbacks, which the analysis cannot follow.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) NO_THREAD_SAFETY_ANALYSIS {
    static_cast<Share*>(self)->mu_[index(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) NO_THREAD_SAFETY_ANALYSIS {
    static_cast<Share*>(self)->mu_[index(data)].unlock();
  }
  static std::size_t index(curl_lock_data data) {
    return static_cast<std::size_t>(data) < kLocks ? static_cast<std::size_t>(data) : 0;
  }
  static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* sh_;
  std::array<base::Mutex, kLocks> mu_;
};

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The dialer's addresses for one hop, kept across its connection attempts.
struct DialState {
  bool resolved = false;
  std::vector<DialAddress> addrs;
  std::size_t next = 0;  // the address the next attempt goes to
  base::Error err;       // the dialer refused
};

// One attempt at one hop of a call: one easy handle, run on the calling thread.
class Transfer {
 public:
  Transfer(const base::Context& ctx, const ClientSettings& settings, const TrustStore& trust,
           std::shared_ptr<Share> share, const Request& request, ResponseHandler& handler, DialState& dial)
      : ctx_(ctx),
        settings_(settings),
        trust_(trust),
        share_(std::move(share)),
        request_(request),
        handler_(handler),
        dial_(dial) {}

  // Runs the attempt. Afterwards location() tells whether to follow a redirect.
  base::Error run(base::Clock::time_point clientDeadline);

  // Set when the final response of this hop is a redirect with a Location.
  const std::optional<std::string>& location() const { return location_; }
  int status() const { return status_; }
  bool handlerFailed() const { return static_cast<bool>(handlerErr_); }
  // The attempt failed while connecting to one of the dialer's addresses.
  bool connectFailed() const { return connectFailed_; }

 private:
  static size_t onHeader(char* data, size_t size, size_t n, void* self);
  static size_t onWrite(char* data, size_t size, size_t n, void* self);
  static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  static curl_socket_t onOpenSocket(void* self, curlsocktype purpose, curl_sockaddr* addr);

  size_t header(std::string_view line);
  size_t write(const char* data, size_t len);
  base::Error deliver(std::string_view chunk);
  base::Error failure(CURL* easy, CURLcode rc);

  int progress(curl_off_t received);

  const base::Context& ctx_;
  const ClientSettings& settings_;
  const TrustStore& trust_;
  std::shared_ptr<Share> share_;  // outlives the easy handle below
  const Request& request_;
  ResponseHandler& handler_;
  DialState& dial_;
  bool attempted_ = false;  // this attempt opened a socket to a dialer address
  bool connectFailed_ = false;
  base::Clock::time_point deadline_;  // the earlier of the client's and the context's
  bool ctxBound_ = false;             // the context's deadline is the earlier
  // A streaming request: the client's deadline holds until the head, the stall
  // limit throughout. Both are checked in the progress callback.
  base::Clock::time_point clientDeadline_;
  base::Clock::time_point stallSince_;
  curl_off_t stallMark_ = 0;  // bytes received at stallSince_
  bool stalled_ = false;
  bool clientTimedOut_ = false;

  // Head of the response being received (reset by every status line, 1xx included).
  int status_ = 0;
  std::string reason_;
  std::int64_t contentLength_ = -1;
  bool chunked_ = false;
  std::optional<std::string> locationHeader_;
  std::optional<std::string> location_;
  Response fields_;          // the header fields a Response carries, of the head being received
  bool delivering_ = false;  // the final response went to the handler

  std::unique_ptr<char[]> buf_;
  std::size_t fill_ = 0;
  base::Error handlerErr_;
  bool abortedForRedirect_ = false;
  char errbuf_[CURL_ERROR_SIZE] = {};
};

size_t Transfer::onHeader(char* data, size_t size, size_t n, void* self) {
  return static_cast<Transfer*>(self)->header(std::string_view(data, size * n));
}

size_t Transfer::onWrite(char* data, size_t size, size_t n, void* self) {
  return static_cast<Transfer*>(self)->write(data, size * n);
}

int Transfer::onProgress(void* self, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  // The only way to interrupt a blocking transfer: libcurl calls this often while
  // data flows and at least once a second while waiting.
  return static_cast<Transfer*>(self)->progress(received);
}

int Transfer::progress(curl_off_t received) {
  if (ctx_.done()) return 1;
  if (!request_.streaming) return 0;
  const auto now = base::Clock::now();
  if (!delivering_ && now >= clientDeadline_) {
    clientTimedOut_ = true;
    return 1;
  }
  // libcurl's own low-speed limit measures an average in whole seconds; a stall is
  // simpler and exact this way: each stallBytes received start a new window.
  if (received - stallMark_ >= settings_.stallBytes) {
    stallMark_ = received;
    stallSince_ = now;
  } else if (now - stallSince_ >= settings_.stallTime) {
    stalled_ = true;
    return 1;
  }
  return 0;
}

curl_socket_t Transfer::onOpenSocket(void* selfp, curlsocktype purpose, curl_sockaddr* addr) {
  auto* self = static_cast<Transfer*>(selfp);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  auto& dial = self->dial_;
  if (!dial.resolved) {
    // Resolved here, not before the transfer: only a new connection needs it.
    dial.resolved = true;
    const auto& url = self->request_.url;
    std::string host = url.host();
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    if (!url.zone().empty()) host += "%" + url.zone();
    auto addrs = self->settings_.dialer(self->ctx_, host, url.effectivePort());
    if (!addrs) {
      dial.err = addrs.error();
      return CURL_SOCKET_BAD;
    }
    dial.addrs = std::move(*addrs);
    if (dial.addrs.empty()) {
      dial.err = base::Error(fmt::format("keine Adresse für {}", host));
      return CURL_SOCKET_BAD;
    }
  }
  if (dial.err || dial.next >= dial.addrs.size()) return CURL_SOCKET_BAD;
  const DialAddress& target = dial.addrs[dial.next];
  // libcurl connects to whatever this callback leaves in *addr (its own storage
  // has room for any socket address): the vetted address, not the placeholder it
  // resolved. Handing libcurl an already connected socket is what we would rather
  // do, but libcurl 7.88 calls connect() on it regardless and fails with EISCONN.
  int fd = ::socket(target.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    dial.err = base::Error::fromErrno(errno, fmt::format("Verbindung zu {}", target.text));
    return CURL_SOCKET_BAD;
  }
  addr->family = target.addr.ss_family;
  addr->socktype = SOCK_STREAM;
  addr->protocol = IPPROTO_TCP;
  addr->addrlen = target.length;
  std::memcpy(&addr->addr, &target.addr, target.length);
  self->attempted_ = true;
  return fd;
}

size_t Transfer::header(std::string_view line) {
  if (line.starts_with("HTTP/")) {
    // A new response head; 1xx heads come before the real one.
    status_ = 0;
    reason_.clear();
    contentLength_ = -1;
    chunked_ = false;
    locationHeader_.reset();
    fields_ = Response{};
    auto rest = line.substr(line.find(' ') == std::string_view::npos ? line.size() : line.find(' ') + 1);
    rest = base::trim(rest, kHeaderBlanks);
    int code = 0;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + std::min<std::size_t>(rest.size(), 3), code);
    if (ec != std::errc() || p != rest.data() + 3) return 0;
    status_ = code;
    // The reason phrase ends up in messages; a server may send any length.
    reason_ = base::clip(base::trim(rest.substr(3), kHeaderBlanks));
    return line.size();
  }
  auto body = base::trim(line, kHeaderBlanks);
  if (body.empty()) {
    if (status_ >= 100 && status_ < 200) return line.size();
    if (isRedirectStatus(status_) && locationHeader_) {
      location_ = locationHeader_;
      // The body of a redirect is of no use; dropping the connection is cheaper
      // than reading whatever a server chooses to send.
      abortedForRedirect_ = true;
      return 0;
    }
    Response resp = std::move(fields_);
    resp.status = status_;
    resp.statusLine = fmt::format("{} {}", status_, reason_.empty() ? reasonPhrase(status_) : reason_);
    while (!resp.statusLine.empty() && resp.statusLine.back() == ' ') resp.statusLine.pop_back();
    resp.contentLength = chunked_ ? -1 : contentLength_;
    resp.url = request_.url;
    delivering_ = true;
    if (auto err = handler_.onResponse(resp)) {
      handlerErr_ = err;
      return 0;
    }
    return line.size();
  }
  auto colon = body.find(':');
  if (colon == std::string_view::npos) return line.size();
  auto name = body.substr(0, colon);
  auto value = base::trim(body.substr(colon + 1), kHeaderBlanks);
  if (base::equalsIgnoringCase(name, "content-length")) {
    std::int64_t len = -1;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), len);
    contentLength_ = (ec == std::errc() && p == value.data() + value.size() && len >= 0) ? len : -1;
  } else if (base::equalsIgnoringCase(name, "transfer-encoding")) {
    chunked_ = true;
  } else if (base::equalsIgnoringCase(name, "location")) {
    locationHeader_ = std::string(value);
  } else if (base::equalsIgnoringCase(name, "content-range")) {
    fields_.contentRange = std::string(value);
  } else if (base::equalsIgnoringCase(name, "content-encoding")) {
    fields_.contentEncoding = std::string(value);
  } else if (base::equalsIgnoringCase(name, "etag")) {
    fields_.etag = std::string(value);
  } else if (base::equalsIgnoringCase(name, "last-modified")) {
    fields_.lastModified = std::string(value);
  }
  return line.size();
}

base::Error Transfer::deliver(std::string_view chunk) {
  // Waiting here, before the handler, holds the bytes back from everything that
  // counts them; libcurl reads no more meanwhile, so the sender is held back too.
  if (settings_.limiter) (void)settings_.limiter->acquire(ctx_, chunk.size());
  if (ctx_.done()) return {};  // the progress callback reports the cancellation
  return handler_.onBody(chunk);
}

size_t Transfer::write(const char* data, size_t len) {
  if (!delivering_) return 0;
  if (!buf_) buf_ = std::make_unique<char[]>(kMaxBodyChunk);
  std::size_t done = 0;
  while (done < len) {
    if (fill_ == 0 && len - done >= kMaxBodyChunk) {
      // Whole chunks go straight from libcurl's buffer.
      if ((handlerErr_ = deliver(std::string_view(data + done, kMaxBodyChunk)))) return 0;
      done += kMaxBodyChunk;
      continue;
    }
    std::size_t take = std::min(kMaxBodyChunk - fill_, len - done);
    std::memcpy(buf_.get() + fill_, data + done, take);
    fill_ += take;
    done += take;
    if (fill_ == kMaxBodyChunk) {
      fill_ = 0;
      if ((handlerErr_ = deliver(std::string_view(buf_.get(), kMaxBodyChunk)))) return 0;
    }
  }
  if (ctx_.done()) return 0;
  return len;
}

base::Error Transfer::run(base::Clock::time_point clientDeadline) {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return base::Error("libcurl konnte nicht gestartet werden");
  CURL* e = easy.get();
  std::unique_ptr<curl_slist, SlistDeleter> resolve;
  std::unique_ptr<curl_slist, SlistDeleter> headers;

  // Never signals: transfers run on many threads at once.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(e, CURLOPT_URL, request_.url.text().c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // our own loop vets every hop
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  if (request_.method != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request_.method.c_str());
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, "orvn-launcher");
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(kReceiveBuffer));
  for (const auto& [name, value] : request_.headers) {
    // A line break in a field would end it and start another the caller never meant.
    if ((name + value).find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return base::Error(fmt::format("ungültige Kopfzeile {}", base::quoteShort(name)));
    }
    curl_slist* more = curl_slist_append(headers.get(), fmt::format("{}: {}", name, value).c_str());
    if (more == nullptr) return base::Error("libcurl: kein Speicher für Kopfzeilen");
    (void)headers.release();
    headers.reset(more);
  }
  if (headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  if (share_ && share_->get()) curl_easy_setopt(e, CURLOPT_SHARE, share_->get());
  if (request_.url.scheme() == "https") {
    if (auto err = checkTrustStore(trust_)) return err;
  }
  if (!trust_.file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, trust_.file.c_str());
  if (!trust_.dir.empty()) curl_easy_setopt(e, CURLOPT_CAPATH, trust_.dir.c_str());

  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);

  // Time left: the earlier of the client's overall deadline and the context's. A
  // streaming body is not bound by the client's deadline once it has begun, so
  // libcurl only gets the context's, and the progress callback keeps the rest.
  deadline_ = request_.streaming ? base::Clock::time_point::max() : clientDeadline;
  clientDeadline_ = clientDeadline;
  stallSince_ = base::Clock::now();
  if (auto d = ctx_.deadline(); d && *d < deadline_) {
    deadline_ = *d;
    ctxBound_ = true;
  }
  if (deadline_ != base::Clock::time_point::max()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - base::Clock::now()).count();
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(left, 1)));
  }
  if (settings_.connectTimeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connectTimeout.count()));
  }

  if (settings_.dialer) {
    // The dialer resolves and vets; libcurl must not resolve the name itself (it
    // could get other addresses than the vetted ones), so it gets a placeholder
    // that the open-socket callback replaces. One attempt per transfer, so each
    // address gets the whole attempt time-out.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.attemptTimeout.count()));
    const auto& host = request_.url.host();
    if (!host.starts_with("[")) {
      resolve.reset(
          curl_slist_append(nullptr, fmt::format("{}:{}:127.0.0.1", host, request_.url.effectivePort()).c_str()));
      curl_easy_setopt(e, CURLOPT_RESOLVE, resolve.get());
    }
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Transfer::onOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
  } else if (!settings_.environmentProxy) {
    curl_easy_setopt(e, CURLOPT_PROXY, "");  // an empty proxy overrides the environment
  }

  if (auto err = ctx_.err()) return err;
  CURLcode rc = curl_easy_perform(e);
  if (abortedForRedirect_) return {};
  if (rc == CURLE_OK) {
    if (!delivering_) return base::Error("Antwort ohne Kopf");
    if (fill_ > 0) {
      auto chunk = std::string_view(buf_.get(), fill_);
      fill_ = 0;
      if (settings_.limiter) {
        if (auto err = settings_.limiter->acquire(ctx_, chunk.size())) return err;
      }
      if ((handlerErr_ = handler_.onBody(chunk))) return handlerErr_;
    }
    return {};
  }
  return failure(e, rc);
}

base::Error Transfer::failure(CURL* e, CURLcode rc) {
  if (handlerErr_) return handlerErr_;
  if (auto err = ctx_.err()) return err;
  if (dial_.err) return dial_.err;
  if (clientTimedOut_) return clientTimeout();
  if (stalled_) {
    return base::Error(fmt::format("Download stockt: in {} kamen weniger als {} Bytes an",
                                   durationText(settings_.stallTime), settings_.stallBytes));
  }
  // libcurl's timer may fire a moment before the context sees its deadline pass.
  if (rc == CURLE_OPERATION_TIMEDOUT && base::Clock::now() + 50ms >= deadline_) {
    if (ctxBound_) return base::Error::deadlineExceeded();
    return clientTimeout();
  }
  // The error buffer may echo the address, which can come from a manifest.
  std::string detail =
      base::clip(errbuf_[0] != '\0' ? base::trim(errbuf_, kHeaderBlanks) : curl_easy_strerror(rc), kDetailLimit);
  long osErr = 0;
  curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &osErr);
  curl_off_t connectTime = 0;
  curl_easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &connectTime);
  if (attempted_ && connectTime == 0 && (rc == CURLE_COULDNT_CONNECT || rc == CURLE_OPERATION_TIMEDOUT)) {
    connectFailed_ = true;
    const auto& text = dial_.addrs[dial_.next].text;
    if (osErr != 0) return dialFailure(text, static_cast<int>(osErr));
    return base::Error(fmt::format("Verbindung zu {}: Zeitüberschreitung", text));
  }
  if (rc == CURLE_SSL_CACERT_BADFILE) return trustStoreLoadError(trust_, detail);
  const auto own = transportText(rc, detail, static_cast<int>(osErr));
  if (osErr != 0) {
    // libcurl's text names the failed step; the system's text and code are kept
    // so that callers can recognise, for example, an unreachable host.
    auto sys = base::Error::fromErrno(static_cast<int>(osErr));
    if (detail.find(sys.text()) == std::string::npos) detail += fmt::format("; {}", sys.text());
    return base::Error::withCode(own.empty() ? detail : fmt::format("{} ({})", own, detail),
                                 std::error_code(static_cast<int>(osErr), std::generic_category()));
  }
  return base::Error(own.empty() ? detail : fmt::format("{} ({})", own, detail));
}

}  // namespace

// Settings are fixed at creation; `mu` guards only which connection cache is current.
struct HttpClient::Impl {
  explicit Impl(ClientSettings s)
      : settings(std::move(s)), trust(trustStoreFor(settings.caFile)), share(std::make_shared<Share>()) {}

  const ClientSettings settings;
  // Read from the environment once, so a client trusts the same authorities throughout.
  const TrustStore trust;
  base::Mutex mu;
  std::shared_ptr<Share> share GUARDED_BY(mu);

  std::shared_ptr<Share> currentShare() EXCLUDES(mu) {
    base::MutexLock lock(mu);
    return share;
  }
};

std::shared_ptr<HttpClient> HttpClient::create(ClientSettings settings) {
  globalInit();
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(settings)));
}

HttpClient::HttpClient(ClientSettings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {}

HttpClient::~HttpClient() = default;

const ClientSettings& HttpClient::settings() const {
  return impl_->settings;
}

void HttpClient::closeIdleConnections() {
  auto fresh = std::make_shared<Share>();
  std::shared_ptr<Share> old;
  {
    base::MutexLock lock(impl_->mu);
    old = std::exchange(impl_->share, std::move(fresh));
  }
  // `old` is cleaned up here, or by the last transfer still using it.
}

base::Error HttpClient::send(const base::Context& ctx, const Request& request, ResponseHandler& handler) {
  const auto& settings = impl_->settings;
  const auto clientDeadline =
      settings.timeout.count() > 0 ? base::Clock::now() + settings.timeout : base::Clock::time_point::max();
  std::vector<Request> via;
  Request current = request;
  for (;;) {
    const auto prefix = fmt::format("{} {}", current.method, base::clip(current.url.redacted(), kShownURL));
    if (settings.guard) {
      if (auto err = settings.guard(current)) return base::Error::wrap(prefix, err);
    }
    via.push_back(current);
    DialState dial;
    std::optional<Transfer> hop;
    for (;;) {
      hop.emplace(ctx, settings, impl_->trust, impl_->currentShare(), via.back(), handler, dial);
      auto err = hop->run(clientDeadline);
      if (!err) break;
      if (hop->connectFailed() && dial.next + 1 < dial.addrs.size()) {
        ++dial.next;  // the next vetted address
        continue;
      }
      // The handler's own errors pass unchanged; everything else names the request.
      return hop->handlerFailed() ? err : base::Error::wrap(prefix, err);
    }
    if (!hop->location()) return {};

    const auto& location = *hop->location();
    const auto form = addressForm(location);
    if (!form.scheme.empty() && !isHTTPScheme(form.scheme)) {
      return base::Error::wrap(prefix,
                               base::Error(fmt::format("Weiterleitung nach {} verwendet {} statt HTTP(S)",
                                                       base::quoteShort(location), base::quoteShort(form.scheme))));
    }
    auto target = current.url.resolve(location);
    if (!target) {
      return base::Error::wrap(
          prefix, base::Error::wrap(fmt::format("Weiterleitung nach {}", base::quoteShort(location)), target.error()));
    }
    // One plaintext hop could hand out anything, the manifest's digests included.
    if (current.url.scheme() == "https" && target->scheme() == "http") {
      return base::Error::wrap(prefix, base::Error(fmt::format("Weiterleitung auf unverschlüsseltes HTTP abgelehnt: {}",
                                                               base::clip(target->redacted(), kShownURL))));
    }
    Request next{hop->status() == 303 ? "GET" : current.method, std::move(*target), current.streaming, current.headers};
    auto policy = settings.redirectPolicy ? settings.redirectPolicy : defaultRedirectPolicy;
    if (auto perr = policy(next, via))
      return base::Error::wrap(fmt::format("{} {}", next.method, base::clip(next.url.redacted(), kShownURL)), perr);
    current = std::move(next);
  }
}

std::shared_ptr<HttpClient> NewHttpClient(std::chrono::milliseconds timeout) {
  ClientSettings settings;
  settings.timeout = timeout;
  return HttpClient::create(std::move(settings));
}

base::ErrorCode statusErrorCode(int status) {
  if (status == 404 || status == 410) return base::ErrorCode::notFound;
  if (status >= 400 && status < 600) return base::ErrorCode::refusedByServer;
  return base::ErrorCode::unknown;
}

base::Error statusError(const Response& response) {
  return base::Error("HTTP " + response.statusLine, statusErrorCode(response.status));
}

bool isNoRouteToHost(const base::Error& err) {
  return base::hasCode(err, std::errc::host_unreachable);
}

}  // namespace update
