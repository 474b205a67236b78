// SHA-256 of files and the worker pool that hashes many of them at once, shared by the
// delta update, extraction and the check of an installation.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "update/file_index.h"

struct evp_md_ctx_st;

namespace update {

// An incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void reset();
  void add(const void* data, std::size_t len);
  // nullopt when the digest could not be computed.
  std::optional<Sha256Digest> finish();

 private:
  evp_md_ctx_st* md_;
  bool ok_ = false;
};

// Reading buffer of hashFile, per call.
inline constexpr std::size_t kHashBuffer = 256 * 1024;

// The SHA-256 of the open file `fd` read from its start, or nullopt when it cannot be
// read or does not hold exactly `size` bytes. With `onRead`, told of every piece read,
// the reading stops with nullopt as soon as it returns false.
std::optional<Sha256Digest> hashFile(int fd, std::uint64_t size,
                                     const std::function<bool(std::uint64_t bytes)>& onRead = {});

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
