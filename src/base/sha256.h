// SHA-256 through OpenSSL's EVP interface (SHA-NI where the processor has it): every
// digest of ours, of files or of bytes, is taken here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "base/error.h"

struct evp_md_ctx_st;

namespace base {

using Sha256Digest = std::array<unsigned char, 32>;

// An incremental SHA-256. A copy goes on from the state of the original, so the digest
// of a file's first part can be continued by several attempts at the rest.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256& other);
  Sha256& operator=(const Sha256& other);
  void reset();
  void add(const void* data, std::size_t len);
  // nullopt when the digest could not be computed.
  std::optional<Sha256Digest> finish();

 private:
  evp_md_ctx_st* md_;
  bool ok_ = false;
};

// The SHA-256 of `bytes`; nullopt when it could not be computed.
std::optional<Sha256Digest> sha256(std::string_view bytes);

// Reading buffer of the file helpers below, per call.
inline constexpr std::size_t kHashBuffer = 256 * 1024;

// Adds the bytes of the open file `fd`, read from its start, to `sha`: up to its end or
// `limit` bytes, whichever comes first. Returns how many were added. A failed read is
// an error with the system's code (no path: the caller names the file); with `onRead`,
// told of every piece read, the reading stops with a cancellation once it returns false.
Result<std::uint64_t> addFile(Sha256& sha, int fd, std::uint64_t limit,
                              const std::function<bool(std::uint64_t bytes)>& onRead = {});

// The SHA-256 of the open file `fd` read from its start, or nullopt when it cannot be
// read or does not hold exactly `size` bytes. `onRead` as for addFile.
std::optional<Sha256Digest> hashFile(int fd, std::uint64_t size,
                                     const std::function<bool(std::uint64_t bytes)>& onRead = {});

}  // namespace base
