// An in-process HTTP server on 127.0.0.1 with a free port, for tests that need a real peer.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "support/wait_state.h"

namespace testing_support {

// Tests talk to loopback servers they own; a proxy set in the environment where
// the tests run must never see (or forward) that traffic.
inline const bool kProxyEnvironmentCleared = [] {
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    ::unsetenv(name);
  }
  return true;
}();

// Register routes on server() before start(); stops and joins in the destructor.
// Data that a route reads must be declared before the server, so that it outlives
// the server's thread. Server is httplib::Server, or httplib::SSLServer for https.
template <class Server>
class BasicLoopbackServer {
 public:
  template <class... Args>
  explicit BasicLoopbackServer(Args&&... args) : server_(std::forward<Args>(args)...) {
    // Short keep-alive so a destructor never waits on an idle client connection.
    server_.set_keep_alive_timeout(1);
    server_.set_read_timeout(5, 0);
    server_.set_write_timeout(5, 0);
  }
  ~BasicLoopbackServer() { stop(); }
  BasicLoopbackServer(const BasicLoopbackServer&) = delete;
  BasicLoopbackServer& operator=(const BasicLoopbackServer&) = delete;

  Server& server() { return server_; }

  void start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0) << "cannot bind a loopback port";
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    ASSERT_TRUE(waitUntil([this] { return server_.is_running(); }, std::chrono::seconds(1)));
  }

  void stop() {
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }

  int port() const { return port_; }
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  // "http://127.0.0.1:<port><path>" (https for a TLS server)
  std::string url(std::string_view path = "/") const {
    return std::string(std::is_same_v<Server, httplib::Server> ? "http://" : "https://") + hostPort() +
           std::string(path);
  }

 private:
  Server server_;
  std::thread thread_;
  int port_ = 0;
};

using LoopbackServer = BasicLoopbackServer<httplib::Server>;
using TlsLoopbackServer = BasicLoopbackServer<httplib::SSLServer>;

}  // namespace testing_support
