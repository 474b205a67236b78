#include "publish/server.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <microhttpd.h>
#include <netdb.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>

#include "base/quote.h"
#include "base/text.h"
#include "publish/byte_range.h"
#include "publish/request_deadline.h"
#include "publish/served_file.h"

namespace publish {
namespace {

// Enough for a room of players fetching one archive at once; each thread serves many
// connections, the kernel copies the files (sendfile).
constexpr unsigned kThreads = 4;
// Seconds a connection may sit without traffic, idle keep-alive or a stalled client.
constexpr unsigned kIdleTimeout = 30;

// What the library's callbacks share.
struct Site {
  const ServedRoot& root;
  RequestDeadlines& deadlines;
};

std::string hostForURL(const std::string& addr) {
  return addr.find(':') != std::string::npos ? "[" + addr + "]" : addr;
}

struct Listener {
  base::UniqueFd fd;
  int port = 0;
};

// Bound and listening before the server starts, by us rather than the library: errors
// carry the operating system's reason ("Address already in use"), port 0 is resolved to
// the one chosen, and only SO_REUSEADDR is set (a quick restart after connections in
// TIME_WAIT), never SO_REUSEPORT, with which a second server could share a port that is
// already served instead of failing.
base::Result<Listener> listenOn(const std::string& addr, std::int64_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  const std::string where = fmt::format("{}:{}", hostForURL(addr), port);
  if (int rc = ::getaddrinfo(addr.c_str(), service.c_str(), &hints, &list); rc != 0) {
    return base::fail(base::Error(fmt::format("Adresse {} auflösen: {}", base::quote(addr), ::gai_strerror(rc))));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(list, ::freeaddrinfo);
  int lastErr = EADDRNOTAVAIL;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    base::UniqueFd sock(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!sock) {
      lastErr = errno;
      continue;
    }
    int yes = 1;
    ::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(sock.get(), ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(sock.get(), SOMAXCONN) != 0) {
      lastErr = errno;
      continue;
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
      lastErr = errno;
      continue;
    }
    char host[NI_MAXHOST], serv[NI_MAXSERV];
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&bound), len, host, sizeof host, serv, sizeof serv,
                      NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
      lastErr = EINVAL;
      continue;
    }
    return Listener{std::move(sock), std::atoi(serv)};
  }
  return base::fail(base::Error::fromErrno(lastErr, fmt::format("{} belegen", where)));
}

// Request paths arrive as sent (the library's own decoding is switched off): decoded
// here into a string that keeps a "%00" as a NUL byte, which the path rules refuse,
// instead of ending the path early. A "%" without two hex digits stays as it is.
std::string percentDecoded(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    unsigned char byte = 0;
    if (raw[i] == '%' && i + 2 < raw.size() && base::decodeHex(raw.substr(i + 1, 2), {&byte, 1})) {
      out += static_cast<char>(byte);
      i += 2;
    } else {
      out += raw[i];
    }
  }
  return out;
}

std::size_t keepEscaped(void*, MHD_Connection*, char* s) {
  return std::strlen(s);
}

std::string remoteOf(MHD_Connection* connection) {
  const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (info == nullptr || info->client_addr == nullptr) return "?";
  const socklen_t len = info->client_addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  char host[NI_MAXHOST];
  if (::getnameinfo(info->client_addr, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) return "?";
  return host;
}

// One request from its head to the end of its answer; logged when the answer is gone.
struct Exchange {
  std::string method, path, remote;
  unsigned status = 0;
  std::uint64_t bytes = 0;  // of the body
  std::string refusal;      // why the file was refused, for the publisher's log
};

// Queues `response` (owned here) as the answer of `ex`.
MHD_Result answer(MHD_Connection* connection, Exchange& ex, unsigned status, MHD_Response* response,
                  std::uint64_t bodyBytes) {
  if (response == nullptr) return MHD_NO;  // out of memory: the library drops the connection
  ex.status = status;
  ex.bytes = ex.method == MHD_HTTP_METHOD_HEAD ? 0 : bodyBytes;
  const MHD_Result queued = MHD_queue_response(connection, status, response);
  MHD_destroy_response(response);
  return queued;
}

MHD_Response* textResponse(std::string_view text) {
  MHD_Response* r = MHD_create_response_from_buffer(text.size(), const_cast<char*>(text.data()), MHD_RESPMEM_MUST_COPY);
  if (r != nullptr) MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain; charset=utf-8");
  return r;
}

void addValidators(MHD_Response* r, const FileValidators& v) {
  MHD_add_response_header(r, MHD_HTTP_HEADER_ACCEPT_RANGES, "bytes");
  MHD_add_response_header(r, MHD_HTTP_HEADER_ETAG, v.etag.c_str());
  MHD_add_response_header(r, MHD_HTTP_HEADER_LAST_MODIFIED, v.lastModified.c_str());
}

MHD_Result answerFile(MHD_Connection* connection, const ServedRoot& root, Exchange& ex) {
  auto file = openServedFile(root, ex.path);
  if (!file) {
    const int status = servedStatus(file.error());
    if (status == 403) ex.refusal = file.error().text();
    const std::string_view text = status == 404 ? "Nicht gefunden\n" : "Zugriff verweigert\n";
    return answer(connection, ex, static_cast<unsigned>(status), textResponse(text), text.size());
  }
  const auto size = static_cast<std::uint64_t>(file->size);
  const FileValidators validators = validatorsFor(size, file->modified, file->inode, std::time(nullptr));

  // A range is served only for the version the client already holds part of; for any
  // other, If-Range asks for the whole file.
  RangeAnswer range;
  const char* rangeHeader = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_RANGE);
  if (rangeHeader != nullptr) {
    const char* ifRange = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_IF_RANGE);
    if (ifRange == nullptr || ifRangeMatches(ifRange, validators)) range = parseRange(rangeHeader, size);
  }
  if (range.kind == RangeAnswer::Kind::unsatisfiable) {
    constexpr std::string_view text = "Bereich nicht erfüllbar\n";
    MHD_Response* r = textResponse(text);
    if (r != nullptr) {
      addValidators(r, validators);
      MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_RANGE, fmt::format("bytes */{}", size).c_str());
    }
    return answer(connection, ex, MHD_HTTP_RANGE_NOT_SATISFIABLE, r, text.size());
  }
  const bool part = range.kind == RangeAnswer::Kind::part;
  const std::uint64_t first = part ? range.first : 0;
  const std::uint64_t length = part ? range.length : size;

  MHD_Response* r = nullptr;
  if (length == 0) {
    r = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
  } else {
    // The library sends from the descriptor (sendfile) and wants it blocking; the path
    // rules opened it non-blocking only so that a FIFO could not hang the open.
    ::fcntl(file->fd.get(), F_SETFL, ::fcntl(file->fd.get(), F_GETFL) & ~O_NONBLOCK);
    r = MHD_create_response_from_fd_at_offset64(length, file->fd.get(), first);
    if (r != nullptr) file->fd.release();  // the response closes it
  }
  if (r == nullptr) return MHD_NO;
  MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, contentTypeFor(ex.path).c_str());
  addValidators(r, validators);
  if (part) {
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_RANGE,
                            fmt::format("bytes {}-{}/{}", first, first + length - 1, size).c_str());
  }
  return answer(connection, ex, part ? MHD_HTTP_PARTIAL_CONTENT : MHD_HTTP_OK, r, length);
}

// Called by the library's threads, several times per request: first with the head
// alone, then with each piece of a body (ignored: nothing here takes one), and once
// more when the request is complete.
MHD_Result onRequest(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                     const char*, std::size_t* uploadSize, void** state) {
  auto& site = *static_cast<Site*>(cls);
  if (*state == nullptr) {
    *state = new Exchange{method, percentDecoded(url), remoteOf(connection)};
    return MHD_YES;
  }
  if (*uploadSize != 0) {
    *uploadSize = 0;
    return MHD_YES;
  }
  // A body counts as part of the request: a trickled one would hold the connection as well.
  site.deadlines.arrived(connection);
  auto& ex = *static_cast<Exchange*>(*state);
  if (ex.method != MHD_HTTP_METHOD_GET && ex.method != MHD_HTTP_METHOD_HEAD) {
    constexpr std::string_view text = "Methode nicht erlaubt\n";
    MHD_Response* r = textResponse(text);
    if (r != nullptr) MHD_add_response_header(r, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    return answer(connection, ex, MHD_HTTP_METHOD_NOT_ALLOWED, r, text.size());
  }
  return answerFile(connection, site.root, ex);
}

void onCompleted(void* cls, MHD_Connection* connection, void** state, MHD_RequestTerminationCode how) {
  static_cast<Site*>(cls)->deadlines.answered(connection);
  std::unique_ptr<Exchange> ex(static_cast<Exchange*>(*state));
  *state = nullptr;
  if (!ex) return;
  fmt::print(stderr, "orvn-publish: {} {} {} {} {} Bytes{}{}\n", ex->remote, ex->method, base::quoteShort(ex->path),
             ex->status, ex->bytes, how == MHD_REQUEST_TERMINATED_COMPLETED_OK ? "" : " (abgebrochen)",
             ex->refusal.empty() ? "" : " (" + ex->refusal + ")");
}

// The library tells of each connection before it closes the socket, which is what
// RequestDeadlines needs to shut sockets down safely from its own thread.
void onConnection(void* cls, MHD_Connection* connection, void**, MHD_ConnectionNotificationCode code) {
  auto& deadlines = static_cast<Site*>(cls)->deadlines;
  if (code != MHD_CONNECTION_NOTIFY_STARTED) {
    deadlines.closed(connection);
    return;
  }
  const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (info != nullptr) deadlines.opened(connection, info->connect_fd, remoteOf(connection));
}

}  // namespace

std::string contentTypeFor(const std::filesystem::path& name) {
  const std::string ext = name.extension().string();
  if (ext == ".json") return "application/json";
  if (ext == ".zip") return "application/zip";
  if (ext == ".txt") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

base::Error serve(const ServeOptions& options) {
  if (options.port < 0 || options.port > 65535) {
    return base::Error(fmt::format("Port {} liegt nicht zwischen 0 und 65535", options.port));
  }
  if (options.perAddressLimit < 1 || options.perAddressLimit > 65535) {
    return base::Error(
        fmt::format("Verbindungen je Adresse: {} liegt nicht zwischen 1 und 65535", options.perAddressLimit));
  }
  if (options.requestDeadline < std::chrono::seconds(1) || options.requestDeadline > std::chrono::hours(24)) {
    return base::Error(fmt::format("Frist für eine Anfrage: {} s liegt nicht zwischen 1 s und 86400 s",
                                   options.requestDeadline.count()));
  }
  auto opened = openServedRoot(options.dir);
  if (!opened) return base::Error::wrap("Release-Ordner", opened.error());
  const ServedRoot root = std::move(*opened);
  auto listener = listenOn(options.addr, options.port);
  if (!listener) return listener.error();

  // Blocked before the library starts its threads, which inherit the mask: SIGINT and
  // SIGTERM then reach only the wait below, and a client that goes away during sendfile
  // yields EPIPE instead of ending the process.
  sigset_t stopSignals, blocked, old;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  blocked = stopSignals;
  sigaddset(&blocked, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &blocked, &old);

  // Outlives the daemon, whose callbacks use it; its thread inherits the mask as well.
  const auto deadline = options.requestDeadline;
  RequestDeadlines deadlines(deadline, [deadline](const std::string& remote) {
    fmt::print(stderr, "orvn-publish: {} hat seine Anfrage nicht binnen {} s gesendet; Verbindung geschlossen\n",
               remote, deadline.count());
  });
  Site site{root, deadlines};
  const int listenFd = listener->fd.get();
  MHD_Daemon* daemon =
      MHD_start_daemon(MHD_USE_AUTO_INTERNAL_THREAD, 0, nullptr, nullptr, &onRequest, &site, MHD_OPTION_LISTEN_SOCKET,
                       listenFd, MHD_OPTION_THREAD_POOL_SIZE, kThreads, MHD_OPTION_CONNECTION_TIMEOUT, kIdleTimeout,
                       MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<unsigned>(options.perAddressLimit),
                       MHD_OPTION_NOTIFY_COMPLETED, &onCompleted, &site, MHD_OPTION_NOTIFY_CONNECTION, &onConnection,
                       &site, MHD_OPTION_UNESCAPE_CALLBACK, &keepEscaped, nullptr, MHD_OPTION_END);
  if (daemon == nullptr) {
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return base::Error(
        fmt::format("HTTP-Server auf {}:{} starten fehlgeschlagen", hostForURL(options.addr), listener->port));
  }
  listener->fd.release();  // the daemon closes it when it stops
  fmt::print(stderr, "orvn-publish: bereit auf http://{}:{}/ (Ordner {})\n", hostForURL(options.addr), listener->port,
             root.path.string());
  std::fflush(stderr);

  int sig = 0;
  while (::sigwait(&stopSignals, &sig) != 0 || (sig != SIGINT && sig != SIGTERM)) {
  }
  fmt::print(stderr, "orvn-publish: {} empfangen, wird beendet\n", sig == SIGINT ? "SIGINT" : "SIGTERM");
  // Closes the listening socket and every connection, transfers in progress included.
  MHD_stop_daemon(daemon);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  fmt::print(stderr, "orvn-publish: beendet\n");
  return {};
}

}  // namespace publish
