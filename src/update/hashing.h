// SHA-256 of files and the worker pool that hashes many of them at once, shared by the
// delta update, extraction and the check of an installation.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/sha256.h"
#include "update/file_index.h"

namespace update {

// The engine's files name the SHA-256 primitives as their own.
using base::hashFile;
using base::Sha256;

// Runs body(i) for i in [0, n) on up to `workers` threads, the caller's among them.
template <class Body>
void parallelFor(std::size_t n, unsigned workers, const Body& body) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < n;) body(i);
  };
  std::vector<std::jthread> threads;
  for (unsigned w = 1; w < workers && w < n; ++w) threads.emplace_back(work);
  work();
}

// Threads that hash at once: reading and hashing overlap even on one core.
inline unsigned hashWorkers() {
  return std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
}

struct InstalledFile {
  std::string path;  // relative, "/"-separated
  std::uint64_t size = 0;
};

// Every regular file below `root`, without following a link anywhere and without the
// launcher's markers, which every build writes anew.
std::vector<InstalledFile> scanInstalled(const std::filesystem::path& root);

}  // namespace update
