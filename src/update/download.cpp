// Verified artifact download: file and SHA-256 in one pass, size and digest checks, fsync.
#include "update/download.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#include "base/files.h"

namespace update {

namespace {

using Digest = std::array<unsigned char, 32>;

// SHA-256 on a second thread. The downloading thread copies each chunk into a
// small fixed ring and goes on writing the file while the hasher catches up, so
// the two costs overlap instead of adding up; every byte is still hashed exactly
// once, in order. Memory is the ring, whatever the artifact's size.
class ParallelSha256 {
 public:
  ParallelSha256() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
      failed_ = true;
      return;
    }
    thread_ = std::thread([this] { run(); });
  }
  ~ParallelSha256() {
    stop();
    EVP_MD_CTX_free(ctx_);
  }
  ParallelSha256(const ParallelSha256&) = delete;
  ParallelSha256& operator=(const ParallelSha256&) = delete;

  // Hands over a copy of `chunk` (at most kMaxBodyChunk bytes); waits only while the ring is full.
  void update(std::string_view chunk) {
    const std::uint64_t n = produced_.load(std::memory_order_relaxed);
    for (std::uint64_t seen = consumed_.load(std::memory_order_acquire); n - seen >= kSlots;
         seen = consumed_.load(std::memory_order_acquire)) {
      consumed_.wait(seen, std::memory_order_acquire);
    }
    Slot& slot = ring_[n % kSlots];
    std::memcpy(slot.data.data(), chunk.data(), chunk.size());
    slot.size = chunk.size();
    produced_.store(n + 1, std::memory_order_release);
    produced_.notify_one();
  }

  // Waits for every chunk to be hashed. nullopt when the digest could not be computed.
  std::optional<Digest> finish() {
    stop();
    Digest d{};
    unsigned int len = 0;
    if (failed_ || EVP_DigestFinal_ex(ctx_, d.data(), &len) != 1 || len != d.size()) return std::nullopt;
    return d;
  }

 private:
  static constexpr std::size_t kSlots = 8;
  // Set in produced_ when no more chunks come, so that the hasher waits on one value only.
  static constexpr std::uint64_t kStopBit = std::uint64_t{1} << 63;
  struct Slot {
    std::array<char, kMaxBodyChunk> data;
    std::size_t size = 0;
  };

  void run() {
    std::uint64_t next = 0;
    for (;;) {
      std::uint64_t seen = produced_.load(std::memory_order_acquire);
      while ((seen & ~kStopBit) == next && !(seen & kStopBit)) {
        produced_.wait(seen, std::memory_order_acquire);
        seen = produced_.load(std::memory_order_acquire);
      }
      const std::uint64_t avail = seen & ~kStopBit;
      if (avail == next) return;  // stopped, and every chunk handed over is hashed
      for (; next < avail; ++next) {
        const Slot& slot = ring_[next % kSlots];
        if (EVP_DigestUpdate(ctx_, slot.data.data(), slot.size) != 1) failed_ = true;
        consumed_.store(next + 1, std::memory_order_release);
        consumed_.notify_one();
      }
    }
  }

  void stop() {
    if (!thread_.joinable()) return;
    produced_.fetch_or(kStopBit, std::memory_order_acq_rel);
    produced_.notify_one();
    thread_.join();
  }

  EVP_MD_CTX* ctx_;
  std::array<Slot, kSlots> ring_;
  std::atomic<std::uint64_t> produced_{0};
  std::atomic<std::uint64_t> consumed_{0};
  std::atomic<bool> failed_{false};
  std::thread thread_;
};

std::optional<Digest> decodeDigest(std::string_view hex) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!hex.empty() && isSpace(hex.front())) hex.remove_prefix(1);
  while (!hex.empty() && isSpace(hex.back())) hex.remove_suffix(1);
  if (hex.size() != 64) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Digest d{};
  for (std::size_t i = 0; i < d.size(); ++i) {
    int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    d[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return d;
}

// Every this many bytes the file's new pages are handed to the disk. Otherwise the
// kernel may hold gigabytes of dirty pages (its threshold is a share of memory) and
// the final fsync writes them all while the transfer is already over; started
// early, the disk works in parallel with the network and the digest.
constexpr std::int64_t kWritebackStep = std::int64_t{8} << 20;

void startWriteback(int fd, std::int64_t from, std::int64_t to) {
#ifdef __linux__
  // Starts writing without waiting; the fsync at the end still decides.
  (void)::sync_file_range(fd, from, to - from, SYNC_FILE_RANGE_WRITE);
#else
  (void)fd, (void)from, (void)to;
#endif
}

base::Error tooLarge(std::int64_t limit) {
  return base::Error(fmt::format("Artefakt ist größer als das Limit von {} Bytes", limit));
}

// Receives the artifact: refuses what must not be written before the destination
// is touched, then writes, counts, reports and hashes each chunk.
class ArtifactSink : public ResponseHandler {
 public:
  ArtifactSink(const std::filesystem::path& dest, std::int64_t limit, const ProgressFunc& progress,
               std::int64_t statedSize)
      : dest_(dest), limit_(limit), progress_(progress), statedSize_(statedSize) {}

  base::Error onResponse(const Response& r) override {
    gotResponse = true;
    if (r.status != 200) return own(base::Error(fmt::format("Artefakt laden: HTTP {}", r.statusLine)));
    if (r.contentLength > limit_) return own(tooLarge(limit_));
    int fd = ::open(dest_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return own(base::Error::wrap("Zieldatei erstellen", base::pathError("open", dest_, errno)));
    file = base::UniqueFd(fd);
    // An existing destination keeps its mode on open; a download is private.
    ::fchmod(fd, 0600);
    total = statedSize_ > 0 ? statedSize_ : r.contentLength;
    digest.emplace();
    if (progress_) progress_(0, total);
    return {};
  }

  base::Error onBody(std::string_view chunk) override {
    // Never more than limit + 1 bytes: enough to tell that the artifact is too large.
    const std::int64_t room = limit_ + 1 - written;
    if (static_cast<std::int64_t>(chunk.size()) > room) chunk = chunk.substr(0, static_cast<std::size_t>(room));
    std::size_t done = 0;
    base::Error err;
    while (done < chunk.size()) {
      ssize_t n = ::write(file.get(), chunk.data() + done, chunk.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        err = base::pathError("write", dest_, errno);
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    digest->update(chunk.substr(0, done));
    written += static_cast<std::int64_t>(done);
    if (written - flushed_ >= kWritebackStep) {
      startWriteback(file.get(), flushed_, written);
      flushed_ = written;
    }
    if (progress_) progress_(written, total);
    if (err) return own(base::Error::wrap("Artefakt speichern", err));
    if (written > limit_) {
      overLimit = true;
      return own(tooLarge(limit_));
    }
    return {};
  }

  // The error came from here and is already in its final form.
  base::Error own(base::Error err) {
    failure = err;
    return err;
  }

  bool gotResponse = false;
  bool overLimit = false;
  base::Error failure;
  base::UniqueFd file;
  std::optional<ParallelSha256> digest;
  std::int64_t written = 0;
  std::int64_t total = -1;

 private:
  const std::filesystem::path& dest_;
  const std::int64_t limit_;
  const ProgressFunc& progress_;
  const std::int64_t statedSize_;
  std::int64_t flushed_ = 0;  // writeback started for the bytes before this offset
};

}  // namespace

bool equalBytes(std::span<const unsigned char> a, std::span<const unsigned char> b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

base::Error Download(const base::Context& ctx, HttpClient& http, const std::filesystem::path& dest, std::int64_t limit,
                     const ProgressFunc& progress, const Artifact& artifact) {
  if (limit <= 0) limit = kDefaultDownloadLimit;
  auto request = Request::get(artifact.URL);
  if (!request) return base::Error::wrap("Download-Anfrage erstellen", request.error());

  ArtifactSink sink(dest, limit, progress, artifact.Size);
  auto err = http.send(ctx, *request, sink);

  // From here on a failure deletes the destination if it was opened.
  auto discard = [&](base::Error e) {
    sink.digest.reset();
    if (sink.file) {
      (void)sink.file.close(dest);
      ::unlink(dest.c_str());
    }
    return e;
  };
  if (!sink.gotResponse) return base::Error::wrap("Artefakt laden", err);
  if (sink.failure && !sink.overLimit) return discard(sink.failure);
  if (err && !sink.overLimit) return discard(base::Error::wrap("Artefakt speichern", err));

  if (progress) progress(sink.written, sink.total);
  if (sink.written > limit) return discard(tooLarge(limit));
  if (artifact.Size > 0 && sink.written != artifact.Size) {
    return discard(
        base::Error(fmt::format("Artefaktgröße stimmt nicht: erwartet {}, erhalten {}", artifact.Size, sink.written)));
  }
  auto want = decodeDigest(artifact.SHA256);
  if (!want) return discard(base::Error("ungültige SHA-256-Prüfsumme"));
  auto got = sink.digest->finish();
  if (!got) return discard(base::Error("SHA-256-Prüfsumme konnte nicht berechnet werden"));
  if (!equalBytes(*got, *want)) return discard(base::Error("SHA-256-Prüfsumme stimmt nicht"));
  if (::fsync(sink.file.get()) != 0) {
    return discard(base::Error::wrap("Artefakt synchronisieren", base::pathError("fsync", dest, errno)));
  }
  // Verified and on disk: the file is kept whatever closing reports.
  return sink.file.close(dest);
}

}  // namespace update
