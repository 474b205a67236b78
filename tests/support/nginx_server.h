// Debian's nginx as a real static file server on a free loopback port, with a log of
// every answer for tests that count requests and bytes.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/files.h"
#include "support/raw_socket.h"
#include "support/read_text.h"
#include "support/temp_dir.h"

extern char** environ;

namespace testing_support {

inline constexpr char kNginxBinary[] = "/usr/sbin/nginx";

// Why nginx cannot run here, for GTEST_SKIP; nothing when it can.
//   if (auto missing = testing_support::nginxMissing()) GTEST_SKIP() << *missing;
inline std::optional<std::string> nginxMissing() {
  if (::access(kNginxBinary, X_OK) == 0) return std::nullopt;
  return std::string(kNginxBinary) + " fehlt (Debian-Paket nginx, scripts/setup installiert es)";
}

// One answer as nginx logged it.
struct NginxLogEntry {
  std::string method, path;
  int status = 0;
  std::string range;        // the request's Range header, "" when it had none
  std::uint64_t bytes = 0;  // body bytes sent
};

// Serves the files below `root` (static files only: sendfile, nginx's own ETag,
// Last-Modified and single and multiple ranges) until it is destroyed. Its configuration,
// logs and temporary files live in a folder of its own that goes with it. Runs as a
// single process in the foreground, so no user switch happens and the same
// configuration works as root and as any other user.
class NginxServer {
 public:
  explicit NginxServer(std::filesystem::path root) : root_(std::move(root)) {
    // The configuration quotes paths; tests serve folders of their own, named plainly.
    if (root_.string().find_first_of("\"\\") != std::string::npos) {
      ADD_FAILURE() << "Ordner mit \" oder \\ im Namen: " << root_;
      return;
    }
    // The port is found free by binding port 0 and handed to nginx; another process can
    // take it in between, so a failed bind is tried again on a new port.
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
      int port = 0;
      const int probe = listenOnLoopback(port);
      if (probe < 0) break;
      ::close(probe);
      if (start(port)) port_ = port;
    }
    if (port_ == 0) ADD_FAILURE() << "nginx startet nicht: " << readText(dir_ / "error.log");
  }
  ~NginxServer() { stop(); }
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port><path>"
  std::string url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // The answers logged so far. nginx writes an entry once the answer is sent, which can
  // be just after the client has read it: call stop() first to be sure of the last one.
  std::vector<NginxLogEntry> log() const {
    std::vector<NginxLogEntry> entries;
    std::istringstream in(readText(dir_ / "access.log"));
    const std::regex line(R"re(^(\S+) "([^"]*)" (\d+) "([^"]*)" (\d+)$)re");
    std::smatch m;
    for (std::string text; std::getline(in, text);) {
      if (!std::regex_match(text, m, line)) continue;
      entries.push_back({m[1], m[2], std::stoi(m[3]), m[4] == "-" ? "" : std::string(m[4]), std::stoull(m[5])});
    }
    return entries;
  }

  // Ends nginx gracefully (SIGQUIT lets answers in progress finish), by force after a
  // bound. Safe to call more than once.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGQUIT);
    if (!exitsWithin(std::chrono::seconds(5))) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

 private:
  // Starts nginx on `port`; true once it listens there, false when it ended instead.
  bool start(int port) {
    const std::filesystem::path dir = dir_.path();
    std::filesystem::remove(dir / "nginx.pid");
    // Temporary paths of modules never used here still must not point at system folders.
    std::string conf = R"(daemon off;
master_process off;
worker_processes 1;
pid "@DIR@/nginx.pid";
error_log "@DIR@/error.log" warn;
events { worker_connections 256; }
http {
  log_format counted '$request_method "$uri" $status "$http_range" $body_bytes_sent';
  access_log "@DIR@/access.log" counted;
  client_body_temp_path "@DIR@/client_body";
  proxy_temp_path "@DIR@/proxy";
  fastcgi_temp_path "@DIR@/fastcgi";
  uwsgi_temp_path "@DIR@/uwsgi";
  scgi_temp_path "@DIR@/scgi";
  types { application/json json; application/zip zip; }
  default_type application/octet-stream;
  sendfile on;
  server {
    listen 127.0.0.1:@PORT@;
    root "@ROOT@";
  }
}
)";
    for (const auto& [token, value] : {std::pair<std::string, std::string>{"@DIR@", dir.string()},
                                       {"@ROOT@", root_.string()},
                                       {"@PORT@", std::to_string(port)}}) {
      for (auto at = conf.find(token); at != std::string::npos; at = conf.find(token, at + value.size())) {
        conf.replace(at, token.size(), value);
      }
    }
    if (auto err = base::writeFile(dir / "nginx.conf", conf)) {
      ADD_FAILURE() << err.text();
      return false;
    }
    // -e: the error log before the configuration is read, which otherwise is a system path.
    const std::string prefix = dir.string() + "/", confPath = (dir / "nginx.conf").string(),
                      errorLog = (dir / "error.log").string();
    const char* argv[] = {kNginxBinary, "-p", prefix.c_str(), "-c", confPath.c_str(), "-e", errorLog.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, errorLog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int rc = ::posix_spawn(&pid_, kNginxBinary, &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      ADD_FAILURE() << "posix_spawn " << kNginxBinary << ": " << std::strerror(rc);
      return false;
    }
    // nginx writes its pid file after it has bound its sockets; if binding fails it ends.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      if (readText(dir / "nginx.pid") == std::to_string(pid_) + "\n") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop();
    return false;
  }

  bool exitsWithin(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  TempDir dir_;
  std::filesystem::path root_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace testing_support
