// Download limit benchmark: how closely the launcher keeps a download budget on
// loopback, for the whole archive (one connection) and for a delta update (ranges of
// the archive, several in flight), both drawing from one limiter.
//
//   rate_bench [limit in MB/s, default 5] [seconds, default 10]
//
// Each row downloads about limit × seconds bytes and prints the average rate from the
// first request (for the delta: from the first range) to the last byte, its deviation
// from the limit, the bytes of the first second and the busiest second of the run.
// Files go to a fresh folder under $TMPDIR (or /tmp), which is removed at the end.
#include <fmt/format.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "support/sha256_hex.h"
#include "update/delta.h"
#include "update/download.h"
#include "update/file_index.h"
#include "update/install.h"

namespace {

namespace fs = std::filesystem;
using testing_support::sha256Hex;
using Clock = std::chrono::steady_clock;
// The megabyte the launcher counts sizes and limits in.
constexpr double kMB = 1024.0 * 1024.0;

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "rate_bench: {}\n", what);
  std::exit(1);
}

std::string noise(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const std::uint64_t w = rng();
    std::memcpy(s.data() + i, &w, 8);
  }
  return s;
}

// Bytes over time, as the progress callbacks report them.
class Samples {
 public:
  void start() {
    std::lock_guard lock(mu_);
    start_ = Clock::now();
    points_.clear();
  }
  void add(std::int64_t bytes) {
    std::lock_guard lock(mu_);
    points_.emplace_back(std::chrono::duration<double>(Clock::now() - start_).count(), bytes);
  }

  void print(std::string_view name, double limit) const {
    std::lock_guard lock(mu_);
    if (points_.empty()) die(std::string(name) + ": no progress");
    const auto [seconds, bytes] = points_.back();
    const double average = static_cast<double>(bytes) / seconds;
    std::int64_t firstSecond = 0;
    double busiest = 0;
    for (std::size_t i = 0, j = 0; i < points_.size(); ++i) {
      if (points_[i].first <= 1.0) firstSecond = points_[i].second;
      // The most that arrived within any one second of the run.
      while (points_[i].first - points_[j].first > 1.0) ++j;
      const std::int64_t before = j == 0 ? 0 : points_[j - 1].second;
      busiest = std::max(busiest, static_cast<double>(points_[i].second - before));
    }
    fmt::print("{:<40} {:>9.2f} MB {:>7.2f} s {:>8.3f} MB/s {:>+7.2f} % {:>8.3f} MB ({:.2f}x) {:>8.3f} MB ({:.2f}x)\n",
               name, bytes / kMB, seconds, average / kMB, (average / limit - 1) * 100, firstSecond / kMB,
               firstSecond / limit, busiest / kMB, busiest / limit);
  }

 private:
  mutable std::mutex mu_;
  Clock::time_point start_;
  std::vector<std::pair<double, std::int64_t>> points_;
};

// A ZIP of stored entries (the data is noise: nothing to compress).
void writeZip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& files) {
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (za == nullptr) die("zip_open " + path.string());
  for (const auto& [name, data] : files) {
    zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
    const zip_int64_t i = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_RAW);
    if (i < 0) die("zip_file_add " + name);
    zip_set_file_compression(za, static_cast<zip_uint64_t>(i), ZIP_CM_STORE, 0);
    const std::uint32_t mode = name == "bin/game" ? 0755 : 0644;
    zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX, (S_IFREG | mode) << 16);
  }
  if (zip_close(za) != 0) die("zip_close " + path.string());
}

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("open " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main(int argc, char** argv) {
  const double limitMB = argc > 1 ? std::atof(argv[1]) : 5;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 10;
  if (limitMB <= 0 || seconds <= 0) die("usage: rate_bench [limit in MB/s] [seconds]");
  const auto limit = static_cast<std::int64_t>(limitMB * kMB);
  const auto bytes = static_cast<std::int64_t>(limitMB * kMB * seconds);

  const char* tmpdir = std::getenv("TMPDIR");
  auto made = base::createUniqueFolder(tmpdir ? tmpdir : "/tmp", "rate-bench-", 0700);
  if (!made) die(made.error().text());
  const fs::path root = *made;
  const fs::path site = root / "site";
  fs::create_directories(site);

  // The whole archive: one file of `bytes`. The delta: 2 MB files, every other one of
  // the first ones changed, so that the ranges to fetch add up to `bytes`.
  constexpr std::size_t kFile = 2'000'000;
  const std::size_t changed = static_cast<std::size_t>(bytes) / kFile;
  const std::size_t files = changed * 2 + changed / 2 + 2;
  std::vector<std::pair<std::string, std::string>> oldFiles, newFiles;
  for (std::size_t i = 0; i < files; ++i) {
    const std::string name = fmt::format("data/pack{:03}.bin", i);
    oldFiles.emplace_back(name, noise(kFile, i));
    const bool changes = i % 2 == 0 && i / 2 < changed;
    newFiles.emplace_back(name, changes ? noise(kFile, 100'000 + i) : oldFiles.back().second);
  }
  newFiles.emplace_back("bin/game", "#!/bin/sh\n");

  const std::string whole = noise(static_cast<std::size_t>(bytes), 7);
  writeZip(site / "client.zip", newFiles);
  auto index = update::BuildFileIndex(site / "client.zip");
  if (!index) die(index.error().text());
  const std::string indexText = update::formatFileIndex(*index);
  if (auto err = base::writeFile(site / "client.zip.index.json", indexText)) die(err.text());
  const std::string archive = readAll(site / "client.zip");

  const fs::path installDir = root / "games" / "client";
  for (const auto& [name, data] : oldFiles) {
    fs::create_directories((installDir / name).parent_path());
    if (auto err = base::writeFile(installDir / name, data)) die(err.text());
  }
  fs::create_directories(installDir / "bin");
  if (auto err = base::writeFile(installDir / "bin/game", "#!/bin/sh\n")) die(err.text());
  if (auto err = base::writeFile(installDir / update::kVersionMarker, "1.0.0\n")) die(err.text());
  if (auto err = base::writeFile(installDir / update::kExecutableMarker, "bin/game")) die(err.text());

  // Served from memory: this server's file handler reads the whole file for every
  // request, which would make each range wait on the server, not on the limit.
  httplib::Server server;
  const auto serve = [&server](const std::string& path, const std::string& body) {
    server.Get(path, [&body](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(body.size(), "application/octet-stream",
                               [&body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 return sink.write(body.data() + offset, std::min(length, body.size() - offset));
                               });
    });
  };
  serve("/whole.bin", whole);
  serve("/client.zip", archive);
  serve("/client.zip.index.json", indexText);
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) die("no loopback port");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto url = [port](std::string_view path) { return fmt::format("http://127.0.0.1:{}{}", port, path); };

  const auto limiter = std::make_shared<update::RateLimiter>(limit);
  fmt::print("limit {:.2f} MB/s (1 MB = 2^20 bytes, as the launcher counts), loopback\n", limitMB);
  fmt::print("{:<40} {:>12} {:>9} {:>13} {:>9} {:>20} {:>20}\n", "row", "bytes", "time", "average", "vs limit",
             "first second", "busiest second");

  // Both rows against the server at `base` ("http://127.0.0.1:port"), with `client`.
  const auto rows = [&](std::string_view label, const std::string& base, update::HttpClient& client) {
    Samples whole1;
    whole1.start();
    if (auto err = update::Download(
            base::Context::background(), client, root / "whole.download", 0,
            [&](std::int64_t written, std::int64_t) { whole1.add(written); },
            update::Artifact{base + "/whole.bin", sha256Hex(whole), bytes, "", ""})) {
      die(err.text());
    }
    whole1.print(fmt::format("whole archive, {}", label), static_cast<double>(limit));

    // A pause between the rows, as between two downloads: the bucket saves up a tenth
    // of a second of it at most.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    auto scratch = base::createUniqueFile(root / "games", ".orvn-client-", ".zip", 0600);
    if (!scratch) die(scratch.error().text());
    Samples ranges;
    update::DeltaRequest request{
        .artifact =
            update::Artifact{.URL = base + "/client.zip",
                             .SHA256 = sha256Hex(archive),
                             .Size = static_cast<std::int64_t>(archive.size()),
                             .Executable = "bin/game",
                             .Format = "zip",
                             .Index = update::ArtifactIndex{base + "/client.zip.index.json", sha256Hex(indexText),
                                                            static_cast<std::int64_t>(indexText.size())}},
        .installDir = installDir,
        .version = "2.0.0",
        .executable = "bin/game",
        .archiveFd = scratch->fd.get(),
        .archivePath = scratch->path,
        .events = [&](const update::UpdateEvent& e) {
          if (e.kind == update::UpdateEventKind::planned) ranges.start();
          if (e.kind == update::UpdateEventKind::fetching) ranges.add(e.done);
        }};
    auto result = update::UpdateFromIndex(base::Context::background(), client, request);
    if (!result) die(result.error().text());
    if (!result->staging) die("delta fell back: " + update::fallbackText(*result->fallback));
    ranges.print(fmt::format("delta, {} ({} ranges, {} at once)", label, result->requests, request.inFlight),
                 static_cast<double>(limit));
    fs::remove(scratch->path);
    std::this_thread::sleep_for(std::chrono::seconds(2));
  };

  update::ClientSettings settings;
  settings.limiter = limiter;
  auto plain = update::HttpClient::create(settings);
  rows("HTTP/1.1", url(""), *plain);

  // The same over TLS with HTTP/2, from Debian's nginx where present: one process, so it
  // reads what this user can read.
  if (::access("/usr/sbin/nginx", X_OK) == 0 && std::system("command -v openssl >/dev/null") == 0) {
    const fs::path conf = root / "nginx";
    fs::create_directories(conf);
    if (auto err = base::writeFile(site / "whole.bin", whole)) die(err.text());
    const std::string certs = fmt::format(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -keyout '{0}/key.pem' -out '{0}/cert.pem' 2>/dev/null",
        conf.string());
    if (std::system(certs.c_str()) != 0) die("openssl req");
    const int tlsPort = port + 1;
    const std::string text = fmt::format(
        R"(master_process off;
pid "{0}/nginx.pid";
error_log "{0}/error.log" warn;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path "{0}/b"; proxy_temp_path "{0}/p"; fastcgi_temp_path "{0}/f";
  uwsgi_temp_path "{0}/u"; scgi_temp_path "{0}/s";
  sendfile on;
  server {{
    listen 127.0.0.1:{1} ssl http2;
    ssl_certificate "{0}/cert.pem";
    ssl_certificate_key "{0}/key.pem";
    root "{2}";
  }}
}}
)",
        conf.string(), tlsPort, site.string());
    if (auto err = base::writeFile(conf / "nginx.conf", text)) die(err.text());
    const std::string startNginx = fmt::format("/usr/sbin/nginx -q -p '{0}' -c '{0}/nginx.conf'", conf.string());
    if (std::system(startNginx.c_str()) != 0) die("nginx: " + readAll(conf / "error.log"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    update::ClientSettings tls = settings;
    tls.caFile = (conf / "cert.pem").string();
    auto h2 = update::HttpClient::create(tls);
    rows("HTTP/2 over TLS", fmt::format("https://127.0.0.1:{}", tlsPort), *h2);
    (void)std::system(fmt::format("/usr/sbin/nginx -q -p '{0}' -c '{0}/nginx.conf' -s quit", conf.string()).c_str());
  }

  server.stop();
  serving.join();
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
