/*
 * Wraps an OpenSSL EVP digest context for SHA-256 and adds helpers for strings and open files.
 * Each step checks ok_ first, so any failed allocation, init, copy or update makes finish return
 * nullopt. addFile reads with pread at explicit offsets from byte 0. hashFile asks it for one byte
 * more than stated to catch size mismatches.
 */
#include "base/sha256.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>

namespace base {

Sha256::Sha256() : md_(EVP_MD_CTX_new()) {
  reset();
}

Sha256::Sha256(const Sha256& other) : md_(EVP_MD_CTX_new()) {
  // A copy duplicates the running state instead of starting anew, so hashing continues from the
  // original's prefix.
  ok_ = md_ != nullptr && other.ok_ && EVP_MD_CTX_copy_ex(md_, other.md_) == 1;
}

Sha256& Sha256::operator=(const Sha256& other) {
  if (this != &other) ok_ = md_ != nullptr && other.ok_ && EVP_MD_CTX_copy_ex(md_, other.md_) == 1;
  return *this;
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(md_);
}

void Sha256::reset() {
  ok_ = md_ != nullptr && EVP_DigestInit_ex(md_, EVP_sha256(), nullptr) == 1;
}

void Sha256::add(const void* data, std::size_t len) {
  if (ok_ && len > 0) ok_ = EVP_DigestUpdate(md_, data, len) == 1;
}

std::optional<Sha256Digest> Sha256::finish() {
  Sha256Digest d{};
  unsigned int len = 0;
  if (!ok_ || EVP_DigestFinal_ex(md_, d.data(), &len) != 1 || len != d.size()) return std::nullopt;
  return d;
}

std::optional<Sha256Digest> sha256(std::string_view bytes) {
  Sha256 sha;
  sha.add(bytes.data(), bytes.size());
  return sha.finish();
}

Result<std::uint64_t> addFile(Sha256& sha, int fd, std::uint64_t limit,
                              const std::function<bool(std::uint64_t)>& onRead) {
  auto buffer = std::make_unique<char[]>(kHashBuffer);
  std::uint64_t read = 0;
  while (read < limit) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kHashBuffer, limit - read));
    const ssize_t n = ::pread(fd, buffer.get(), want, static_cast<off_t>(read));
    // A read interrupted by a signal is retried at the same offset.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::fromErrno(errno));
    if (n == 0) break;
    read += static_cast<std::uint64_t>(n);
    // The callback runs before the piece is hashed, so a cancelling piece never reaches sha.
    if (onRead && !onRead(static_cast<std::uint64_t>(n))) return fail(Error::cancelled());
    sha.add(buffer.get(), static_cast<std::size_t>(n));
  }
  return read;
}

std::optional<Sha256Digest> hashFile(int fd, std::uint64_t size, const std::function<bool(std::uint64_t)>& onRead) {
  Sha256 sha;
  // One byte more than stated, so that a longer file shows.
  const std::uint64_t limit = size == std::numeric_limits<std::uint64_t>::max() ? size : size + 1;
  auto read = addFile(sha, fd, limit, onRead);
  // A shorter file yields fewer bytes and a longer one size + 1; both are rejected.
  if (!read || *read != size) return std::nullopt;
  return sha.finish();
}

}  // namespace base
