// Extracts a large client-like archive (about 1.5 GiB in about 3,000 files, a few files of
// 200-400 MiB, text and random content, deflated by `zip -r`) with our extractor and with
// bsdtar and unzip in the same run, and prints wall time and peak memory of each, then
// the time of the durable flush on its own. The extractor also runs taking every file's
// SHA-256 as it writes it (what a full install records), and each tool's processor time
// is shown beside its wall time: on a busy machine the difference in processor time is
// the steadier measure of what the digests cost.
//
//   extract_bench [--work DIR] [--keep] [--runs N]
//
// The generated tree and archive live in DIR (default: a fresh folder under /var/tmp) and
// are removed at the end unless --keep is given; a kept archive is reused by later runs.
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/resource.h>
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
#include "common.h"
#include "update/archive.h"
#include "update/install.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using bench::Content;
using bench::kMiB;
using bench::Random;
using bench::writeGenerated;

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
  double cpuSeconds = 0;  // user and system time of the program itself
  long peakKiB = 0;
  int status = 0;
};

// Wall time and peak memory of one program run. The peak is sampled from /proc while the
// program runs: the rusage of a spawned child also counts its parent's memory at the time
// of the spawn.
Run spawnAndWait(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  auto start = Clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return {.status = -1};
  Run r;
  int status = 0;
  struct rusage usage {};
  for (;;) {
    r.peakKiB = std::max(r.peakKiB, bench::statusKiB(pid, "VmHWM"));
    if (::wait4(pid, &status, WNOHANG, &usage) == pid) break;
    ::usleep(5000);
  }
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  r.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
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

int extractChild(const char* archive, const char* dest, const char* workers, bool digests) {
  std::vector<update::ExtractedFile> files;
  auto err = update::ExtractZIP(base::Context::background(), archive, dest, static_cast<unsigned>(std::atoi(workers)),
                                digests ? &files : nullptr);
  if (err) {
    std::fprintf(stderr, "Fehler: %s\n", err.text().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 5 || argc == 6) && std::string(argv[1]) == "--extract-child") {
    return extractChild(argv[2], argv[3], argv[4], argc == 6 && std::string(argv[5]) == "digests");
  }

  const auto options = bench::parseOptions(argc, argv, "extract-bench", "/var/tmp");
  if (!options) return 2;
  const fs::path work = options->work;
  const int runs = options->runs;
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
      {"ExtractZIP, 2, digests", {self, "--extract-child", archive.string(), out.string(), "2", "digests"}},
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
      if (tool.name == "ExtractZIP, 2 workers") {
        auto start = Clock::now();
        if (auto err = update::syncTree(out)) std::fprintf(stderr, "flush: %s\n", err.text().c_str());
        flushSeconds = std::chrono::duration<double>(Clock::now() - start).count();
      }
      auto& b = best[tool.name];
      const double cpu = b.seconds == 0 ? run.cpuSeconds : std::min(b.cpuSeconds, run.cpuSeconds);
      if (b.seconds == 0 || run.seconds < b.seconds) b = run;
      b.cpuSeconds = cpu;
    }
  }
  settle(out);

  double reference = best["bsdtar -xf"].seconds;
  std::printf("%-24s %9s %9s %12s %10s\n", "tool", "seconds", "cpu s", "peak MiB", "vs bsdtar");
  for (const auto& tool : tools) {
    const Run& b = best[tool.name];
    std::printf("%-24s %9.2f %9.2f %12.1f %9.2fx\n", tool.name.c_str(), b.seconds, b.cpuSeconds,
                static_cast<double>(b.peakKiB) / 1024, b.seconds / reference);
  }
  std::printf("%-24s %9.2f\n", "durable flush (syncfs)", flushSeconds);
  std::printf(
      "(best of %d run%s, processor time the least of them; page cache warm, written data flushed between tools)\n",
      runs, runs > 1 ? "s" : "");

  if (!options->keep) fs::remove_all(work);
  return 0;
}
