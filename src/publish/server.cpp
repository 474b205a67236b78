#include "publish/server.h"

#include <fmt/format.h>
#include <httplib.h>
#include <netdb.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "base/quote.h"
#include "publish/served_file.h"

namespace publish {
namespace {

// Large enough that a GiB artifact is a few thousand reads, small enough that many
// parallel downloads stay cheap.
constexpr std::size_t kChunk = 256 * 1024;

std::string hostForURL(const std::string& addr) {
  return addr.find(':') != std::string::npos ? "[" + addr + "]" : addr;
}

// httplib's own socket options add SO_REUSEPORT, with which a second server could share
// a port that is already served instead of failing. SO_REUSEADDR alone only allows a
// quick restart after connections in TIME_WAIT.
void socketOptions(int sock) {
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

// httplib only says "could not bind"; a bind of our own beforehand, with the same
// options, yields the operating system's reason ("Address already in use").
base::Error probeBind(const std::string& addr, std::int64_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  const std::string where = fmt::format("{}:{}", hostForURL(addr), port);
  if (int rc = ::getaddrinfo(addr.c_str(), service.c_str(), &hints, &list); rc != 0) {
    return base::Error(fmt::format("Adresse {} auflösen: {}", base::quote(addr), ::gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(list, ::freeaddrinfo);
  int lastErr = EADDRNOTAVAIL;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    int sock = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (sock < 0) {
      lastErr = errno;
      continue;
    }
    socketOptions(sock);
    int rc = ::bind(sock, ai->ai_addr, ai->ai_addrlen);
    lastErr = errno;
    ::close(sock);
    if (rc == 0) return {};
  }
  return base::Error::fromErrno(lastErr, fmt::format("{} belegen", where));
}

// Waits for SIGINT or SIGTERM on its own thread and stops the server.
class SignalStopper {
 public:
  explicit SignalStopper(httplib::Server& server, std::atomic<bool>& stopping) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    thread_ = std::thread([this, &server, &stopping] {
      const timespec poll{0, 100'000'000};
      while (!done_) {
        int sig = ::sigtimedwait(&set_, nullptr, &poll);
        if (sig == SIGINT || sig == SIGTERM) {
          fmt::print(stderr, "orvn-publish: {} empfangen, wird beendet\n", sig == SIGINT ? "SIGINT" : "SIGTERM");
          stopping = true;
          // The server may still be binding; keep asking until it has stopped listening.
          while (!done_) {
            server.stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }
      }
    });
  }
  ~SignalStopper() {
    done_ = true;
    thread_.join();
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SignalStopper(const SignalStopper&) = delete;
  SignalStopper& operator=(const SignalStopper&) = delete;

 private:
  sigset_t set_, old_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

struct OpenFile {
  base::UniqueFd fd;
  std::vector<char> buf;
};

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
  auto opened = openServedRoot(options.dir);
  if (!opened) return base::Error::wrap("Release-Ordner", opened.error());
  const ServedRoot root = std::move(*opened);
  if (auto err = probeBind(options.addr, options.port)) return err;

  std::atomic<bool> stopping{false};
  httplib::Server server;
  server.set_socket_options(socketOptions);
  // A short keep-alive bounds how long a shutdown waits for idle connections.
  server.set_keep_alive_timeout(2);
  server.set_read_timeout(30, 0);
  server.set_write_timeout(60, 0);

  server.Get(R"([\s\S]*)", [&root, &stopping](const httplib::Request& req, httplib::Response& res) {
    auto file = openServedFile(root, req.path);
    if (!file) {
      res.status = servedStatus(file.error());
      res.set_content(res.status == 404 ? "Nicht gefunden\n" : "Zugriff verweigert\n", "text/plain; charset=utf-8");
      return;
    }
    const std::string type = contentTypeFor(req.path);
    const auto size = static_cast<std::size_t>(file->size);
    if (size == 0) {
      res.set_content("", type);
      return;
    }
    auto state = std::make_shared<OpenFile>(OpenFile{std::move(file->fd), {}});
    res.set_content_provider(size, type,
                             [state, &stopping](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               if (stopping) return false;
                               if (state->buf.empty()) state->buf.resize(kChunk);
                               const std::size_t want = std::min(length, kChunk);
                               ssize_t n;
                               do {
                                 n = ::pread(state->fd.get(), state->buf.data(), want, static_cast<off_t>(offset));
                               } while (n < 0 && errno == EINTR);
                               // A file that shrank while being sent: break the connection rather than
                               // deliver fewer bytes than the announced length.
                               if (n <= 0) return false;
                               return sink.write(state->buf.data(), static_cast<std::size_t>(n));
                             });
  });
  server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    const std::size_t bytes = res.content_length_ ? res.content_length_ : res.body.size();
    fmt::print(stderr, "orvn-publish: {} {} {} {} {} Bytes\n", req.remote_addr, req.method, base::quoteShort(req.path),
               res.status, bytes);
  });

  SignalStopper stopper(server, stopping);
  int port = static_cast<int>(options.port);
  if (port == 0) {
    port = server.bind_to_any_port(options.addr);
    if (port < 0) port = 0;
  } else if (!server.bind_to_port(options.addr, port)) {
    port = 0;
  }
  if (port == 0)
    return base::Error(fmt::format("{}:{} belegen fehlgeschlagen", hostForURL(options.addr), options.port));
  fmt::print(stderr, "orvn-publish: bereit auf http://{}:{}/ (Ordner {})\n", hostForURL(options.addr), port,
             root.path.string());
  std::fflush(stderr);
  server.listen_after_bind();
  if (!stopping) return base::Error("Server unerwartet beendet");
  fmt::print(stderr, "orvn-publish: beendet\n");
  return {};
}

}  // namespace publish
