// A loopback update server for tests: one manifest and its client archives, with gates
// that hold a manifest answer or an archive body half-way until a test opens them.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "build_config.h"
#include "support/loopback_server.h"
#include "support/sha256_hex.h"

namespace testing_support {

inline std::string readBytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Closed until opened; a closed gate holds whoever waits on it for at most a bound,
// so a forgotten gate slows a test down but never hangs it.
class Gate {
 public:
  void close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // True when someone is waiting at the gate now.
  bool waited() {
    std::lock_guard lock(mu_);
    return waiting_ > 0;
  }
  void pass(std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.wait_for(lock, bound, [this] { return open_; });
    --waiting_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  int waiting_ = 0;
};

// Serves "/manifest.json" and "/files/<name>". The data is declared before the
// server, so the server's threads stop before what they read goes away.
class ReleaseServer {
 public:
  Gate manifestGate;  // closed: the manifest answer waits
  Gate bodyGate;      // closed: archive bodies stop half-way

  ReleaseServer() {
    server_.server().set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      mark(req.path);
      return httplib::Server::HandlerResponse::Unhandled;
    });
    server_.server().Get("/manifest.json", [this](const httplib::Request&, httplib::Response& res) {
      manifestGate.pass();
      std::lock_guard lock(mu_);
      res.set_content(manifest_, "application/json");
    });
    // An address that only points on, as a "latest" link does.
    server_.server().Get("/latest",
                         [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/manifest.json"); });
    server_.server().Get("/manifest.json.sig", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      if (signature_.empty()) {
        res.status = 404;
        return;
      }
      res.set_content(signature_, "text/plain");
    });
    server_.server().Get(R"(/files/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::string body;
      {
        std::lock_guard lock(mu_);
        auto it = files_.find(req.matches[1]);
        if (it == files_.end()) {
          res.status = 404;
          return;
        }
        body = it->second;
      }
      res.set_content_provider(body.size(), "application/zip",
                               [this, body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 if (offset >= body.size() / 2) bodyGate.pass();
                                 const std::size_t n = std::min<std::size_t>(length, 64 * 1024);
                                 return sink.write(body.data() + offset, n);
                               });
    });
    server_.start();
  }
  ~ReleaseServer() {
    manifestGate.open();
    bodyGate.open();
    server_.stop();
  }

  // Publishes a client release from the archive at `zip`, with the given executable entry.
  void publishClient(const std::string& version, const std::filesystem::path& zip,
                     const std::string& executable = "bin/orvane", const std::string& launcher = "") {
    const std::string bytes = readBytes(zip);
    const std::string name = "client-" + version + ".zip";
    std::lock_guard lock(mu_);
    files_[name] = bytes;
    manifest_ = R"({"schema_version": 1, "launcher": )" +
                (launcher.empty() ? std::string(R"({"version": "0.0.1"})") : launcher) +
                R"(, "client": {"version": ")" + version + R"(", "artifacts": {")" + build::kPlatformKey +
                R"(": {"url": "files/)" + name + R"(", "sha256": ")" + sha256Hex(bytes) + R"(", "size": )" +
                std::to_string(bytes.size()) + R"(, "executable": ")" + executable + R"("}}}})";
  }
  // Names `indexText` as the file index of the client archive published last for
  // `version`, served beside it at "files/client-<version>.zip.index.json".
  void indexClient(const std::string& version, const std::string& indexText) {
    const std::string name = "client-" + version + ".zip.index.json";
    std::lock_guard lock(mu_);
    files_[name] = indexText;
    const auto end = manifest_.rfind("}}}}");
    manifest_.insert(end, R"(, "index": {"url": "files/)" + name + R"(", "sha256": ")" + sha256Hex(indexText) +
                              R"(", "size": )" + std::to_string(indexText.size()) + "}");
  }
  // Serves `bytes` at "files/<name>".
  void addFile(const std::string& name, std::string bytes) {
    std::lock_guard lock(mu_);
    files_[name] = std::move(bytes);
  }
  void setManifest(std::string text) {
    std::lock_guard lock(mu_);
    manifest_ = std::move(text);
  }
  // Adds the publication time `when` to the manifest, as the publisher writes it.
  void stampPublished(const std::string& when) {
    std::lock_guard lock(mu_);
    manifest_.insert(1, "\"published\": \"" + when + "\", ");
  }
  // Signs what the manifest now says with `sign` and serves the result beside it
  // (empty: no signature).
  void signManifest(const std::function<std::string(std::string_view)>& sign) {
    std::lock_guard lock(mu_);
    signature_ = sign ? sign(manifest_) : std::string();
  }

  std::string manifestURL() const { return server_.url("/manifest.json"); }
  std::string url(std::string_view path) const { return server_.url(path); }
  int port() const { return server_.port(); }

  // What reached the server, in order: the path of each request as it arrived, and the
  // marks a test put between them to show what came before what.
  void mark(std::string what) {
    std::lock_guard lock(mu_);
    log_.push_back(std::move(what));
  }
  std::vector<std::string> log() {
    std::lock_guard lock(mu_);
    return log_;
  }

 private:
  std::mutex mu_;
  std::string manifest_ = "{}";
  std::string signature_;
  std::map<std::string, std::string> files_;
  std::vector<std::string> log_;
  LoopbackServer server_;
};

}  // namespace testing_support
