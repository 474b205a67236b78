// A small W3C WebDriver client for WebKit's driver (WebKitWebDriver) on loopback:
// one session, scripts, elements and clicks.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/graphical_session.h"
#include "support/wait_state.h"

namespace testing_support {

inline int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

class WebDriver {
 public:
  using json = nlohmann::json;

  // Starts the driver with `env` on top of this process's environment; the
  // browser it starts inherits that environment.
  WebDriver(const std::string& logFile, const std::map<std::string, std::optional<std::string>>& env)
      : port_(freeLoopbackPort()),
        driver_(std::vector<std::string>{"WebKitWebDriver", "--port=" + std::to_string(port_)}, logFile, env),
        http_("127.0.0.1", port_) {
    http_.set_read_timeout(90, 0);
    http_.set_connection_timeout(5, 0);
    const bool answered = waitUntil(
        [&] {
          auto res = http_.Get("/status");
          return res && res->status == 200;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(50));
    if (!answered) ADD_FAILURE() << "WebKitWebDriver did not answer on port " << port_;
  }
  ~WebDriver() {
    if (!session_.empty()) http_.Delete("/session/" + session_);
  }

  // Starts `binary` with `args` as the browser and waits until it is connected.
  // The driver's answer when that fails.
  std::optional<std::string> startSession(const std::string& binary, const std::vector<std::string>& args) {
    json caps = {
        {"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}}}}}}};
    json reply = value(call("POST", "/session", caps, /*mustSucceed=*/false));
    if (!reply.is_object() || !reply.contains("sessionId")) return reply.dump();
    session_ = reply["sessionId"];
    call("POST", path("/timeouts"), {{"script", 30000}, {"implicit", 0}});
    return std::nullopt;
  }

  // Runs `script` with `arguments`; its last argument is the callback that ends it.
  json executeAsync(const std::string& script, json arguments = json::array()) {
    return value(call("POST", path("/execute/async"), {{"script", script}, {"args", arguments}}));
  }
  json execute(const std::string& script, json arguments = json::array()) {
    return value(call("POST", path("/execute/sync"), {{"script", script}, {"args", arguments}}));
  }

  // The first element matching the XPath expression, or "" when none does.
  std::string find(const std::string& xpath) {
    json reply = call("POST", path("/element"), {{"using", "xpath"}, {"value", xpath}}, /*mustSucceed=*/false);
    const json& v = reply["value"];
    if (!v.is_object() || v.contains("error") || v.empty()) return "";
    return v.begin().value().get<std::string>();
  }
  // Clicks the element found by `xpath` once it is enabled, as a user waits for a
  // greyed-out button; false when there is none or it stays disabled.
  bool click(const std::string& xpath, std::chrono::milliseconds bound = std::chrono::seconds(15)) {
    std::string id;
    const bool enabled = waitUntil(
        [&] {
          id = find(xpath);
          return !id.empty() && value(call("GET", path("/element/" + id + "/enabled"), json(), false)) == true;
        },
        bound, std::chrono::milliseconds(100));
    if (!enabled) return false;
    json reply = call("POST", path("/element/" + id + "/click"), json::object());
    return reply["value"].is_null();
  }
  bool typeInto(const std::string& xpath, const std::string& text) {
    std::string id = find(xpath);
    if (id.empty()) return false;
    call("POST", path("/element/" + id + "/clear"), json::object());
    json reply = call("POST", path("/element/" + id + "/value"), {{"text", text}});
    return reply["value"].is_null();
  }

 private:
  std::string path(const std::string& tail) const { return "/session/" + session_ + tail; }
  static json value(const json& reply) { return reply.contains("value") ? reply["value"] : json(); }

  json call(const std::string& method, const std::string& target, const json& body, bool mustSucceed = true) {
    httplib::Result res = method == "POST" ? http_.Post(target, body.dump(), "application/json") : http_.Get(target);
    if (!res) {
      ADD_FAILURE() << method << " " << target << ": no answer";
      return json::object();
    }
    json reply = json::parse(res->body, nullptr, false);
    if (res->status != 200 && mustSucceed)
      ADD_FAILURE() << method << " " << target << ": " << res->status << " " << res->body;
    return reply.is_discarded() ? json::object() : reply;
  }

  int port_;
  Spawned driver_;
  httplib::Client http_;
  std::string session_;
};

}  // namespace testing_support
