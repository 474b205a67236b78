// Extracts a large client-like archive (about 1.5 GiB in about 3,000 files, a few files of
// 200-400 MiB, text and random content, deflated by `zip -r`) with our extractor and with
// bsdtar and unzip in the same run, and prints wall time and peak memory of each, then
// the time of the durable flush on its own.
//
//   extract_bench [--work DIR] [--keep] [--runs N]
//
// The generated tree and archive live in DIR (default: a fresh folder under /var/tmp) and
// are removed at the end unless --keep is given; a kept archive is reused by later runs.
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/files.h"
#include "update/archive.h"
#include "update/install.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = 1 << 20;

// splitmix64: fast enough that generating the data never dominates.
struct Random {
  std::uint64_t s;
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
  }
};

enum class Content { text, random, mixed };

void fillText(std::string& buf, std::size_t size, Random& rng) {
  static const char* words[] = {"runway", "heading",  "altitude", "flaps",  "gear", "throttle", "waypoint",
                                "vector", "approach", "tower",    "ground", "mesh", "texture",  "shader"};
  buf.clear();
  while (buf.size() < size) {
    std::uint64_t r = rng.next();
    buf += fmt::format("{} {} {:.3f} {}\n", words[r % 14], words[(r >> 8) % 14], static_cast<double>(r >> 40) / 977.0,
                       (r >> 16) % 100000);
  }
  buf.resize(size);
}

void fillRandom(std::string& buf, std::size_t size, Random& rng) {
  buf.resize(size);
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    std::uint64_t v = rng.next();
    std::memcpy(buf.data() + i, &v, 8);
  }
}

void writeGenerated(const fs::path& path, std::size_t size, Content kind, Random& rng) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) throw std::runtime_error("create " + path.string());
  std::string buf;
  for (std::size_t done = 0, block = 0; done < size; ++block) {
    std::size_t n = std::min(size - done, 4 * kMiB);
    Content c = kind == Content::mixed ? (block % 2 ? Content::random : Content::text) : kind;
    c == Content::text ? fillText(buf, n, rng) : fillRandom(buf, n, rng);
    if (auto err = base::writeAll(fd.get(), buf, path)) throw std::runtime_error(err.text());
    done += n;
  }
}

// About 1.5 GiB: four large files and 3,000 small ones in 60 folders.
void generateTree(const fs::path& root) {
  Random rng{42};
  fs::create_directories(root / "Orvane.app/Contents/MacOS");
  fs::create_directories(root / "data/large");
  writeGenerated(root / "data/large/world.pak", 380 * kMiB, Content::text, rng);
  writeGenerated(root / "data/large/textures.pak", 300 * kMiB, Content::random, rng);
  writeGenerated(root / "data/large/audio.pak", 250 * kMiB, Content::mixed, rng);
  writeGenerated(root / "data/large/scenery.pak", 200 * kMiB, Content::text, rng);
  writeGenerated(root / "Orvane.app/Contents/MacOS/orvane", 24 * kMiB, Content::mixed, rng);
  for (int i = 0; i < 3000; ++i) {
    fs::path dir = root / fmt::format("data/set{:02d}/group{}", i % 60, i % 7);
    fs::create_directories(dir);
    // Mostly small files, some of a few hundred KiB: about 140 KiB on average.
    std::size_t size = 512 + rng.next() % (i % 10 == 0 ? 900 * 1024 : 64 * 1024);
    writeGenerated(dir / fmt::format("asset{:04d}.{}", i, i % 3 ? "txt" : "bin"), size,
                   i % 3 ? Content::text : Content::random, rng);
  }
}

struct Run {
  double seconds = 0;
  long peakKiB = 0;
  int status = 0;
};

// The peak resident size of a running process, in KiB; 0 once it has ended.
long peakOf(pid_t pid) {
  std::FILE* f = std::fopen(fmt::format("/proc/{}/status", pid).c_str(), "r");
  if (f == nullptr) return 0;
  long kib = 0;
  char line[256];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

// Wall time and peak memory of one program run. The peak is sampled from /proc while the
// program runs: the rusage of a spawned child also counts its parent's memory at the time
// of the spawn.
Run spawnAndWait(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  auto start = Clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return {0, 0, -1};
  Run r;
  int status = 0;
  for (;;) {
    r.peakKiB = std::max(r.peakKiB, peakOf(pid));
    if (::waitpid(pid, &status, WNOHANG) == pid) break;
    ::usleep(5000);
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// Dirty pages of an earlier run must not be written back during the next one.
void settle(const fs::path& out) {
  std::error_code ec;
  fs::remove_all(out, ec);
  ::sync();
}

int extractChild(const char* archive, const char* dest, const char* workers) {
  auto err = update::ExtractZIP(archive, dest, static_cast<unsigned>(std::atoi(workers)));
  if (err) {
    std::fprintf(stderr, "Fehler: %s\n", err.text().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--extract-child") return extractChild(argv[2], argv[3], argv[4]);

  fs::path work;
  bool keep = false;
  int runs = 1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--work" && i + 1 < argc) {
      work = argv[++i];
    } else if (a == "--keep") {
      keep = true;
    } else if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: extract_bench [--work DIR] [--keep] [--runs N]\n");
      return 2;
    }
  }
  if (work.empty()) {
    std::string tmpl = "/var/tmp/orvn-extract-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return 1;
    work = tmpl;
  }
  fs::create_directories(work);
  fs::path archive = work / "client.zip";
  fs::path out = work / "out";
  if (!fs::exists(archive)) {
    std::printf("generating %s ...\n", archive.c_str());
    std::fflush(stdout);
    auto start = Clock::now();
    generateTree(work / "src");
    std::string cmd = fmt::format("cd '{}' && zip -q -r '{}' .", (work / "src").string(), archive.string());
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "zip failed\n");
      return 1;
    }
    fs::remove_all(work / "src");
    std::printf("generated in %.1f s\n", std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::printf("archive: %.0f MiB compressed\n\n", static_cast<double>(fs::file_size(archive)) / kMiB);

  std::string self = fs::read_symlink("/proc/self/exe").string();
  struct Tool {
    std::string name;
    std::vector<std::string> argv;
  };
  std::vector<Tool> tools = {
      {"bsdtar -xf", {"bsdtar", "-xf", archive.string(), "-C", out.string()}},
      {"unzip -q", {"unzip", "-q", archive.string(), "-d", out.string()}},
      {"ExtractZIP, 2 workers", {self, "--extract-child", archive.string(), out.string(), "2"}},
      {"ExtractZIP, 1 worker", {self, "--extract-child", archive.string(), out.string(), "1"}},
  };
  // Warm the page cache with the archive so that every tool reads it from memory.
  std::string warm = "cat '" + archive.string() + "' > /dev/null";
  (void)std::system(warm.c_str());

  std::map<std::string, Run> best;
  double flushSeconds = 0;
  for (int r = 0; r < runs; ++r) {
    for (const auto& tool : tools) {
      settle(out);
      fs::create_directories(out);
      Run run = spawnAndWait(tool.argv);
      if (run.status != 0) {
        std::fprintf(stderr, "%s: exit status %d\n", tool.name.c_str(), run.status);
        return 1;
      }
      if (tool.name.starts_with("ExtractZIP, 2")) {
        auto start = Clock::now();
        if (auto err = update::syncTree(out)) std::fprintf(stderr, "flush: %s\n", err.text().c_str());
        flushSeconds = std::chrono::duration<double>(Clock::now() - start).count();
      }
      auto& b = best[tool.name];
      if (b.seconds == 0 || run.seconds < b.seconds) b = run;
    }
  }
  settle(out);

  double reference = best["bsdtar -xf"].seconds;
  std::printf("%-24s %9s %12s %10s\n", "tool", "seconds", "peak MiB", "vs bsdtar");
  for (const auto& tool : tools) {
    const Run& b = best[tool.name];
    std::printf("%-24s %9.2f %12.1f %9.2fx\n", tool.name.c_str(), b.seconds, static_cast<double>(b.peakKiB) / 1024,
                b.seconds / reference);
  }
  std::printf("%-24s %9.2f\n", "durable flush (syncfs)", flushSeconds);
  std::printf("(best of %d run%s; page cache warm, written data flushed between tools)\n", runs, runs > 1 ? "s" : "");

  if (!keep) fs::remove_all(work);
  return 0;
}
