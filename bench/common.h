// What the benchmarks share: their command line, memory figures from /proc, and
// generated game-like content (text that deflates well, random bytes that do not, and
// blocks of both), written fast enough never to dominate a run.
#pragma once

#include <fcntl.h>
#include <fmt/format.h>

#include <stdlib.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "base/files.h"

namespace bench {

constexpr std::size_t kMiB = 1 << 20;

// splitmix64.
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

inline void fillText(std::string& buf, std::size_t size, Random& rng) {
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

inline void fillRandom(std::string& buf, std::size_t size, Random& rng) {
  buf.resize(size);
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    std::uint64_t v = rng.next();
    std::memcpy(buf.data() + i, &v, 8);
  }
}

// `mixed` alternates text and random blocks of 4 MiB.
inline void writeGenerated(const std::filesystem::path& path, std::size_t size, Content kind, Random& rng) {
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

// The benchmarks' common options: [--work DIR] [--keep] [--runs N]. Without --work, a
// fresh folder named after `name` under `parent`. nullopt after a usage message.
struct Options {
  std::filesystem::path work;
  bool keep = false;
  int runs = 1;
};

inline std::optional<Options> parseOptions(int argc, char** argv, const std::string& name, const char* parent) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--work" && i + 1 < argc) {
      o.work = argv[++i];
    } else if (a == "--keep") {
      o.keep = true;
    } else if (a == "--runs" && i + 1 < argc) {
      o.runs = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--work DIR] [--keep] [--runs N]\n", name.c_str());
      return std::nullopt;
    }
  }
  if (o.work.empty()) {
    std::string tmpl = fmt::format("{}/orvn-{}-XXXXXX", parent, name);
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp " + tmpl);
    o.work = tmpl;
  }
  o.work = std::filesystem::absolute(o.work);
  return o;
}

// One field of /proc/<pid>/status in KiB ("VmHWM", "RssAnon"); 0 once the process has ended.
inline long statusKiB(pid_t pid, const char* field) {
  std::FILE* f = std::fopen(fmt::format("/proc/{}/status", pid).c_str(), "r");
  if (f == nullptr) return 0;
  long kib = 0;
  char line[256];
  const std::string pattern = std::string(field) + ": %ld kB";
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, pattern.c_str(), &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

// The resident memory of a process's own, in KiB: heap, thread stacks and anonymous
// mappings. Pages of shared libraries, their relocated data included, are left out,
// unlike in the kernel's RssAnon. 0 once the process has ended.
inline long ownKiB(pid_t pid) {
  std::FILE* f = std::fopen(fmt::format("/proc/{}/smaps", pid).c_str(), "r");
  if (f == nullptr) return 0;
  long kib = 0;
  bool own = false;
  char line[512];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    unsigned long from = 0, to = 0;
    int nameAt = 0;
    if (std::sscanf(line, "%lx-%lx %*s %*s %*s %*s %n", &from, &to, &nameAt) == 2) {
      std::string_view name(line + nameAt);
      own = name == "\n" || name.empty() || name.starts_with("[heap]") || name.starts_with("[stack");
      continue;
    }
    long rss = 0;
    if (own && std::sscanf(line, "Rss: %ld kB", &rss) == 1) kib += rss;
  }
  std::fclose(f);
  return kib;
}

}  // namespace bench
