// Download benchmark: a large artifact from a loopback server through update::Download,
// next to dd (the disk limit, through the page cache and past it) and two curl
// pipelines, in one run, with peak memory and the time to read the result back once.
//
//   download_bench [size in MiB, default 2048] [rounds, default 1] [rows]
//
// `rows` keeps only the rows whose name contains it (the disk limit is always
// measured), for profiling one of them alone.
//
// Files go to a fresh folder under $TMPDIR (or /tmp), which is removed at the end.
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/raw_socket.h"
#include "update/download.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "download_bench: {}: {}\n", what, std::strerror(errno));
  std::exit(1);
}

// Writes `size` bytes of incompressible data and returns their SHA-256 in hex.
std::string makeArtifact(const fs::path& path, std::int64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) die("open " + path.string());
  std::vector<std::uint64_t> block((1 << 20) / 8);
  std::mt19937_64 rng(42);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  for (std::int64_t done = 0; done < size;) {
    for (auto& w : block) w = rng();
    auto n = static_cast<std::size_t>(std::min<std::int64_t>(size - done, block.size() * 8));
    if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) die("write " + path.string());
    EVP_DigestUpdate(md, block.data(), n);
    done += static_cast<std::int64_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  unsigned char d[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, d, &len);
  EVP_MD_CTX_free(md);
  std::string hex;
  for (unsigned char c : d) hex += fmt::format("{:02x}", c);
  return hex;
}

// A small HTTP/1.1 server in a child process: every request gets the whole file
// through sendfile, so the server costs as little CPU as possible.
pid_t startServer(const fs::path& file, std::int64_t size, int& port) {
  int lfd = testing_support::listenOnLoopback(port, 16);
  if (lfd < 0) die("listen");
  pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid > 0) {
    ::close(lfd);
    return pid;
  }
  const std::string head = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", size);
  for (;;) {
    int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    testing_support::readRequestHead(c);
    if (::send(c, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size())) {
      int f = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      off_t off = 0;
      while (f >= 0 && off < size) {
        if (::sendfile(c, f, &off, static_cast<std::size_t>(size - off)) <= 0) break;
      }
      if (f >= 0) ::close(f);
    }
    ::close(c);
  }
}

struct Figure {
  double seconds = 0;
  double peakMiB = 0;
  double cpuSeconds = 0;  // user and system time of the process and its children
  double readBackSeconds = 0;
  bool ok = false;
};

// Reads the file once, as the extraction that follows a download does: fast when
// its pages are still cached, at the disk's read speed when they were written
// past the cache.
double readBack(const fs::path& path) {
  auto start = Clock::now();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::vector<char> buf(1 << 20);
  while (::read(fd, buf.data(), buf.size()) > 0) {
  }
  ::close(fd);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs `child` in a fresh process; wall time and the peak resident size of the
// process and everything it waited for.
Figure measure(const std::function<int()>& child) {
  ::sync();
  auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) ::_exit(child());
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  Figure f;
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  f.peakMiB = static_cast<double>(ru.ru_maxrss) / 1024.0;
  auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
  f.cpuSeconds = secs(ru.ru_utime) + secs(ru.ru_stime);
  f.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return f;
}

int shell(const std::string& command) {
  int devnull = ::open("/dev/null", O_WRONLY);
  ::dup2(devnull, STDOUT_FILENO);
  ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
  return 127;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string kDiskLimit = "dd bs=32k conv=fsync (disk limit)";
  const std::int64_t mib = argc > 1 ? std::atoll(argv[1]) : 2048;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 1;
  const std::string only = argc > 3 ? argv[3] : "";
  const std::int64_t size = mib << 20;

  const char* tmpdir = std::getenv("TMPDIR");
  std::string tmpl = (fs::path(tmpdir && *tmpdir ? tmpdir : "/tmp") / "orvn-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp");
  const fs::path dir = tmpl;
  const fs::path src = dir / "artifact.zip";
  const fs::path dest = dir / "download.zip";

  fmt::print("Erzeuge {} MiB in {} ...\n", mib, dir.string());
  const std::string sha = makeArtifact(src, size);
  int port = 0;
  const pid_t server = startServer(src, size, port);
  const std::string url = fmt::format("http://127.0.0.1:{}/artifact.zip", port);

  std::vector<std::pair<std::string, std::function<int()>>> runs = {
      {kDiskLimit,
       [&] { return shell(fmt::format("dd if={} of={} bs=32k conv=fsync status=none", src.string(), dest.string())); }},
      {"dd bs=4M oflag=direct conv=fsync",
       [&] {
         return shell(
             fmt::format("dd if={} of={} bs=4M oflag=direct conv=fsync status=none", src.string(), dest.string()));
       }},
      {"curl -o f && sha256sum f",
       [&] { return shell(fmt::format("curl -s -o {0} {1} && sha256sum {0}", dest.string(), url)); }},
      {"curl -s URL | tee f | sha256sum",
       [&] { return shell(fmt::format("curl -s {} | tee {} | sha256sum", url, dest.string())); }},
      {"update::Download",
       [&] {
         auto http = update::NewHttpClient();
         update::Artifact artifact{url, sha, size, "", ""};
         auto err = update::Download(base::Context::background(), *http, dest, 0, {}, artifact);
         if (err) fmt::print(stderr, "Download: {}\n", err.text());
         return err ? 1 : 0;
       }},
  };

  if (!only.empty()) {
    std::erase_if(runs, [&](const auto& run) { return run.first != kDiskLimit && !run.first.contains(only); });
  }

  std::map<std::string, std::vector<Figure>> figures;
  for (int r = 0; r < rounds; ++r) {
    for (const auto& [name, run] : runs) {
      fs::remove(dest);
      figures[name].push_back(measure(run));
      figures[name].back().readBackSeconds = readBack(dest);
      fs::remove(dest);
    }
  }

  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  fs::remove_all(dir);

  auto best = [&](const std::string& name) {
    Figure b = figures[name].front();
    for (const auto& f : figures[name]) {
      if (f.seconds < b.seconds) b = f;
    }
    return b;
  };
  const double limit = best(runs.front().first).seconds;
  fmt::print("\n{} MiB über Loopback, bestes von {} Durchgängen\n", mib, rounds);
  fmt::print("{:<36} {:>9} {:>10} {:>9} {:>14} {:>13}\n", "", "Zeit", "× Platte", "CPU", "Spitzen-RSS", "Zurücklesen");
  for (const auto& [name, run] : runs) {
    auto f = best(name);
    fmt::print("{:<36} {:>7.2f} s {:>9.2f}× {:>7.2f} s {:>10.1f} MiB {:>11.2f} s{}\n", name, f.seconds,
               f.seconds / limit, f.cpuSeconds, f.peakMiB, f.readBackSeconds, f.ok ? "" : "  (fehlgeschlagen)");
  }
  return 0;
}
