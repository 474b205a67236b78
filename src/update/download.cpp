// Verified artifact download: file and SHA-256 in one pass, size and digest checks, fsync
// where the file must outlive a crash.
#include "update/download.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/mutex.h"
#include "base/sha256.h"
#include "base/text.h"
#include "update/validator.h"

namespace update {

namespace {

using Digest = std::array<unsigned char, 32>;

// Alignment of buffers, offsets and lengths for direct I/O: the largest logical
// block size in use, so it suits every device.
constexpr std::size_t kDirectAlign = 4096;

// Asks for writes that bypass the page cache. Copying gigabytes into freshly
// allocated cache pages costs more CPU than the digest; direct writes go from our
// blocks to the device. false when the file system cannot do it.
bool enableDirectIO(int fd) {
#ifdef O_DIRECT
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_DIRECT) == 0;
#else
  (void)fd;
  return false;
#endif
}

void disableDirectIO(int fd) {
#ifdef O_DIRECT
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_DIRECT);
#else
  (void)fd;
#endif
}

// Hands the body from the downloading thread to two workers: one computes the
// SHA-256 digest, the other writes the file. The bytes go once into a small ring
// of aligned blocks; both workers read each block in place, in order, and it is
// reused when both are done with it. Hashing, writing and receiving so overlap on
// separate cores instead of adding up, and large writes keep the system-call and
// device costs low. Memory is the ring, whatever the artifact's size.
//
// append and finish run on the downloading thread only.
class BlockPipeline {
 public:
  // Writes at the descriptor's position, `start` bytes into the file; `prefix`, when
  // given, is the digest so far of the bytes before it.
  BlockPipeline(int fd, const std::filesystem::path& path, const base::Sha256* prefix = nullptr, std::int64_t start = 0)
      : fd_(fd),
        path_(path),
        sha_(prefix != nullptr ? base::Sha256(*prefix) : base::Sha256()),
        blocks_(static_cast<char*>(std::aligned_alloc(kDirectAlign, kBlocks * kBlockSize)), &std::free),
        offset_(start),
        flushed_(start) {
    if (!blocks_) throw std::bad_alloc();
    direct_ = enableDirectIO(fd_);
    hasher_ = std::thread([this] { hash(); });
    try {
      writer_ = std::thread([this] { write(); });
    } catch (...) {
      // A destructor does not run for a half-built object: end the hasher here.
      {
        base::MutexLock lock(mu_);
        aborted_ = true;
      }
      changed_.notify_all();
      hasher_.join();
      throw;
    }
  }
  ~BlockPipeline() {
    {
      base::MutexLock lock(mu_);
      aborted_ = true;
    }
    changed_.notify_all();
    join();
  }
  BlockPipeline(const BlockPipeline&) = delete;
  BlockPipeline& operator=(const BlockPipeline&) = delete;

  // Takes a copy of `bytes`; waits only while every block is in use. Returns the
  // writer's error once it has failed.
  base::Error append(std::string_view bytes) {
    while (!bytes.empty()) {
      if (fill_ == 0) {
        base::MutexLock lock(mu_);
        while (!writeErr_ && filled_ - std::min(hashed_, stored_) >= kBlocks) changed_.wait(mu_);
        if (writeErr_) return writeErr_;
      }
      const std::size_t take = std::min(kBlockSize - fill_, bytes.size());
      std::memcpy(block(filling_) + fill_, bytes.data(), take);
      fill_ += take;
      bytes.remove_prefix(take);
      if (fill_ == kBlockSize) submit();
    }
    return {};
  }

  // Hands over the last, partial block and waits until everything is written and
  // hashed. Returns the writer's error.
  base::Error finish() {
    if (fill_ > 0) submit();
    {
      base::MutexLock lock(mu_);
      closed_ = true;
    }
    changed_.notify_all();
    join();
    base::MutexLock lock(mu_);
    return writeErr_;
  }

  // After finish: the bytes the file holds, from its start, whatever stopped the writer.
  std::int64_t stored() const { return offset_; }

  // After a successful finish; nullopt when the digest could not be computed.
  std::optional<Digest> digest() { return sha_.finish(); }

 private:
  // Large enough that a write costs the device little per byte and each block
  // costs the workers few hand-overs: with 1 MiB blocks the same download took
  // 10-15 % longer and more CPU, which two cores do not have to spare. Few, so
  // that a slow disk holds up the download after a few MiB and memory stays small.
  // A second writer with its own write in flight was measured too: it cost more
  // CPU than the device gained.
  static constexpr std::size_t kBlockSize = std::size_t{2} << 20;
  static constexpr std::uint64_t kBlocks = 4;

  char* block(std::uint64_t n) const { return blocks_.get() + (n % kBlocks) * kBlockSize; }

  void submit() {
    {
      base::MutexLock lock(mu_);
      sizes_[filling_ % kBlocks] = fill_;
      filled_ = ++filling_;
    }
    fill_ = 0;
    changed_.notify_all();
  }

  // Waits for block `next` of a worker; false when there is none to come.
  bool waitFor(std::uint64_t next, std::size_t& size) {
    base::MutexLock lock(mu_);
    while (!aborted_ && next >= filled_ && !closed_) changed_.wait(mu_);
    if (aborted_ || next >= filled_) return false;
    size = sizes_[next % kBlocks];
    return true;
  }

  enum class Worker { hasher, writer };

  void done(Worker worker) {
    {
      base::MutexLock lock(mu_);
      ++(worker == Worker::hasher ? hashed_ : stored_);
    }
    changed_.notify_all();
  }

  void hash() {
    std::size_t size = 0;
    for (std::uint64_t n = 0; waitFor(n, size); ++n) {
      sha_.add(block(n), size);
      done(Worker::hasher);
    }
  }

  void write() {
    std::size_t size = 0;
    for (std::uint64_t n = 0; waitFor(n, size); ++n) {
      if (auto err = writeBlock(block(n), size)) {
        {
          base::MutexLock lock(mu_);
          writeErr_ = err;
        }
        changed_.notify_all();
        return;
      }
      done(Worker::writer);
    }
  }

  base::Error writeBlock(const char* data, std::size_t size) {
    while (size > 0) {
      // Direct writes need whole aligned blocks; the tail of the file, or the rest
      // after a short write, goes through the page cache.
      if (direct_ && size % kDirectAlign != 0) {
        if (size >= kDirectAlign) {
          const std::size_t head = size - size % kDirectAlign;
          if (auto err = writeBlock(data, head)) return err;
          data += head, size -= head;
        }
        disableDirectIO(fd_);
        direct_ = false;
      }
      const ssize_t n = ::write(fd_, data, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EINVAL && direct_) {
          // The device wants another alignment than ours.
          disableDirectIO(fd_);
          direct_ = false;
          continue;
        }
        return base::pathError("write", path_, errno);
      }
      if (static_cast<std::size_t>(n) != size && direct_) {
        disableDirectIO(fd_);
        direct_ = false;
      }
      data += n, size -= static_cast<std::size_t>(n);
      offset_ += n;
    }
    if (!direct_ && offset_ - flushed_ >= base::kWritebackStep) {
      base::startWriteback(fd_, flushed_, offset_);
      flushed_ = offset_;
    }
    return {};
  }

  void join() {
    if (hasher_.joinable()) hasher_.join();
    if (writer_.joinable()) writer_.join();
  }

  const int fd_;
  const std::filesystem::path& path_;
  base::Sha256 sha_;  // hasher only, read after join
  std::unique_ptr<char, decltype(&std::free)> blocks_;
  // Downloading thread only: the bytes in the block being filled, and its number.
  std::size_t fill_ = 0;
  std::uint64_t filling_ = 0;

  base::Mutex mu_;
  std::condition_variable_any changed_;
  std::array<std::size_t, kBlocks> sizes_ GUARDED_BY(mu_) = {};
  std::uint64_t filled_ GUARDED_BY(mu_) = 0;  // blocks handed over
  std::uint64_t hashed_ GUARDED_BY(mu_) = 0;
  std::uint64_t stored_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  bool aborted_ GUARDED_BY(mu_) = false;
  base::Error writeErr_ GUARDED_BY(mu_);

  // Writer only.
  bool direct_ = false;
  std::int64_t offset_ = 0;
  std::int64_t flushed_ = 0;  // writeback started for the bytes before this offset

  std::thread hasher_;
  std::thread writer_;
};

}  // namespace

std::optional<std::array<unsigned char, 32>> decodeDigest(std::string_view hex) {
  Digest d{};
  if (!base::decodeHex(base::trim(hex), d)) return std::nullopt;
  return d;
}

namespace {

base::Error tooLarge(std::int64_t limit) {
  return base::Error(fmt::format("Artefakt ist größer als das Limit von {} Bytes", limit));
}

}  // namespace

// Receives the artifact: refuses what must not be written before the destination
// is touched, then counts and reports each chunk and hands it to the pipeline
// that writes and hashes it.
class ArtifactSink : public ResponseHandler {
 public:
  // `givenFd` is the caller's open destination, or -1 to open `dest` here.
  // With `resume`, the caller's file is continued after its first `from` bytes, whose
  // digest so far is `prefix`, when the server answers with exactly the rest.
  ArtifactSink(const std::filesystem::path& dest, int givenFd, std::int64_t limit, const ProgressFunc& progress,
               std::int64_t statedSize, Resume* resume = nullptr, std::int64_t from = 0,
               const base::Sha256* prefix = nullptr)
      : dest_(dest),
        givenFd_(givenFd),
        limit_(limit),
        progress_(progress),
        statedSize_(statedSize),
        resume_(resume),
        from_(from),
        prefix_(prefix) {}

  base::Error onResponse(const Response& r) override {
    gotResponse = true;
    const bool continuing = from_ > 0 && r.status == 206;
    if (from_ > 0 && r.status != 200 && !(continuing && rangeContinues(r.contentRange))) {
      // Not the rest of what is kept: the caller's file stays as it is for a new request.
      restart = true;
      return own(base::Error(fmt::format("Artefakt fortsetzen: HTTP {} {}", r.statusLine, r.contentRange),
                             statusErrorCode(r.status)));
    }
    if (r.status != 200 && !continuing) return own(base::Error::wrap("Artefakt laden", statusError(r)));
    const std::int64_t start = continuing ? from_ : 0;
    if (r.contentLength > limit_ - start) return own(tooLarge(limit_));
    int fd = givenFd_;
    if (fd >= 0) {
      opened = true;
      if (::ftruncate(fd, start) != 0 || ::lseek(fd, start, SEEK_SET) != start) {
        return own(base::Error::wrap("Zieldatei erstellen", base::pathError("truncate", dest_, errno)));
      }
    } else {
      // Never through a link: the name may lie in a folder others can write to.
      fd = ::open(dest_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) return own(base::Error::wrap("Zieldatei erstellen", base::pathError("open", dest_, errno)));
      file = base::UniqueFd(fd);
      opened = true;
    }
    // An existing destination keeps its mode on open; a download is private.
    ::fchmod(fd, 0600);
    total = statedSize_ > 0 ? statedSize_ : r.contentLength;
    written = start;
    // Runs inside libcurl's callback, which no exception may cross.
    try {
      pipeline.emplace(fd, dest_, continuing ? prefix_ : nullptr, start);
      if (resume_ != nullptr) {
        resume_->validator = rangeValidator(r);
        resume_->continued = continuing;
        resume_->kept = start;
        if (resume_->accepted) resume_->accepted(resume_->validator);
      }
    } catch (const std::exception& e) {
      return own(base::Error::wrap("Artefakt speichern", base::Error(e.what())));
    }
    if (progress_) progress_(written, total);
    return {};
  }

  base::Error onBody(std::string_view chunk) override {
    // Never more than limit + 1 bytes: enough to tell that the artifact is too large.
    const std::int64_t room = limit_ + 1 - written;
    if (static_cast<std::int64_t>(chunk.size()) > room) chunk = chunk.substr(0, static_cast<std::size_t>(room));
    if (auto err = pipeline->append(chunk)) {
      writeErr = err;
      return own(base::Error::wrap("Artefakt speichern", err));
    }
    written += static_cast<std::int64_t>(chunk.size());
    if (progress_) progress_(written, total);
    if (written > limit_) {
      overLimit = true;
      return own(tooLarge(limit_));
    }
    return {};
  }

  base::Error finish(base::Error err, const Artifact& artifact, bool durable);

  // The error came from here and is already in its final form.
  base::Error own(base::Error err) {
    failure = err;
    return err;
  }

  bool gotResponse = false;
  bool opened = false;
  bool overLimit = false;
  // The answer to a range did not continue the kept bytes.
  bool restart = false;
  bool digestFailed = false;
  // The writer's error, once a write failed.
  base::Error writeErr;
  base::Error failure;
  base::UniqueFd file;
  std::optional<BlockPipeline> pipeline;
  std::int64_t written = 0;
  std::int64_t total = -1;

 private:
  const std::filesystem::path dest_;
  const int givenFd_;
  const std::int64_t limit_;
  const ProgressFunc progress_;
  const std::int64_t statedSize_;
  Resume* const resume_;
  const std::int64_t from_;
  const base::Sha256* const prefix_;

  // Exactly the bytes from `from_` to the end.
  bool rangeContinues(std::string_view range) const {
    return statedSize_ > from_ &&
           isContentRange(range, static_cast<std::uint64_t>(from_), static_cast<std::uint64_t>(statedSize_ - 1),
                          static_cast<std::uint64_t>(statedSize_));
  }
};

bool equalBytes(std::span<const unsigned char> a, std::span<const unsigned char> b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Checks what the sink received once the transfer ended with `err`, and keeps or
// discards the file: a failure deletes the destination if it was opened here; a
// caller's descriptor is emptied instead, and its name is the caller's to remove.
base::Error ArtifactSink::finish(base::Error err, const Artifact& artifact, bool durable) {
  auto discard = [&](base::Error e) {
    pipeline.reset();
    if (file) {
      (void)file.close(dest_);
      ::unlink(dest_.c_str());
    } else if (opened) {
      (void)!::ftruncate(givenFd_, 0);
      if (resume_ != nullptr) resume_->kept = 0;
    }
    return e;
  };
  // What the writer got onto a full disk stays: the player may make room and go on.
  // `shown` is the error to return, `werr` the writer's own.
  auto writeFailed = [&](base::Error shown, const base::Error& werr) {
    // Out of space or out of quota is a state the player can put right.
    if (resume_ == nullptr || givenFd_ < 0 || !werr.is(base::ErrorCode::noSpace)) return discard(shown);
    resume_->kept = pipeline->stored();
    pipeline.reset();
    (void)!::ftruncate(givenFd_, resume_->kept);
    return shown;
  };
  if (!gotResponse) return base::Error::wrap("Artefakt laden", err);
  if (failure && !overLimit) {
    if (restart) return failure;
    if (!writeErr) return discard(failure);
    (void)pipeline->finish();  // joins the writer that failed
    return writeFailed(failure, writeErr);
  }
  if (err && !overLimit) {
    // A lost connection keeps what arrived, written out in full, for the next run.
    if (resume_ == nullptr) return discard(base::Error::wrap("Artefakt speichern", err));
    if (auto werr = pipeline->finish()) return writeFailed(base::Error::wrap("Artefakt speichern", err), werr);
    resume_->kept = written;
    return base::Error::wrap("Artefakt speichern", err);
  }
  if (!overLimit) {
    if (auto werr = pipeline->finish()) return writeFailed(base::Error::wrap("Artefakt speichern", werr), werr);
  }

  if (progress_) progress_(written, total);
  if (written > limit_) return discard(tooLarge(limit_));
  if (artifact.Size > 0 && written != artifact.Size) {
    return discard(
        base::Error(fmt::format("Artefaktgröße stimmt nicht: erwartet {}, erhalten {}", artifact.Size, written),
                    base::ErrorCode::integrity));
  }
  auto want = decodeDigest(artifact.SHA256);
  if (!want) return discard(base::Error("ungültige SHA-256-Prüfsumme"));
  auto got = pipeline->digest();
  if (!got) return discard(base::Error("SHA-256-Prüfsumme konnte nicht berechnet werden"));
  if (!equalBytes(*got, *want)) {
    digestFailed = true;
    return discard(base::Error("SHA-256-Prüfsumme stimmt nicht", base::ErrorCode::integrity));
  }
  const int fd = file ? file.get() : givenFd_;
  if (durable && ::fsync(fd) != 0) {
    return discard(base::Error::wrap("Artefakt synchronisieren", base::pathError("fsync", dest_, errno)));
  }
  // Verified and on disk: the file is kept whatever closing reports.
  return file.close(dest_);
}

namespace {

// The running digest of the first `length` bytes of `fd`; nullopt when they cannot all
// be read or hashed.
std::optional<base::Sha256> digestPrefix(int fd, std::int64_t length) {
  std::optional<base::Sha256> sha(std::in_place);
  auto read = base::addFile(*sha, fd, static_cast<std::uint64_t>(length));
  if (!read || *read != static_cast<std::uint64_t>(length)) return std::nullopt;
  return sha;
}

// Whether `fd` holds exactly the artifact's bytes.
bool holdsArtifact(int fd, const Artifact& artifact) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size != artifact.Size) return false;
  const auto want = decodeDigest(artifact.SHA256);
  const auto got = base::hashFile(fd, static_cast<std::uint64_t>(artifact.Size));
  return want && got && equalBytes(*got, *want);
}

base::Error download(const base::Context& ctx, HttpClient& http, const std::filesystem::path& dest, int givenFd,
                     std::int64_t limit, const ProgressFunc& progress, const Artifact& artifact, bool durable,
                     Resume* resume = nullptr) {
  if (limit <= 0) limit = kClientDownloadLimit;
  // A part that already holds every byte (a run killed between the last byte and its
  // check) asks nothing of the server: its digest decides, and one that fails it is
  // downloaded afresh.
  if (resume != nullptr && givenFd >= 0 && artifact.Size > 0 && resume->kept == artifact.Size) {
    if (holdsArtifact(givenFd, artifact)) {
      if (progress) progress(artifact.Size, artifact.Size);
      resume->continued = true;
      return {};
    }
    resume->kept = 0;
  }
  std::int64_t from = 0;
  std::optional<base::Sha256> prefix;
  // The validator comes from a file beside the install folder: one that is not exactly a
  // validator never reaches a request, and the kept bytes are then worth nothing.
  if (resume != nullptr && givenFd >= 0 && resume->kept > 0 && isRangeValidator(resume->validator) &&
      resume->kept < artifact.Size) {
    prefix = digestPrefix(givenFd, resume->kept);
    if (prefix) from = resume->kept;
  }
  for (;;) {
    auto request = Request::get(artifact.URL);
    if (!request) return base::Error::wrap("Download-Anfrage erstellen", request.error());
    // An artifact may take longer than any fixed time on a slow line; a stalled one
    // must not wait for the client's overall time-out.
    request->streaming = true;
    if (from > 0) {
      request->headers.emplace_back("Range", fmt::format("bytes={}-", from));
      request->headers.emplace_back("If-Range", resume->validator);
    }

    ArtifactSink sink(dest, givenFd, limit, progress, artifact.Size, resume, from, prefix ? &*prefix : nullptr);
    auto err = http.send(ctx, *request, sink);
    auto result = sink.finish(err, artifact, durable);
    // Kept bytes that do not lead to the stated digest are worth nothing: once more,
    // from the start.
    if (from > 0 && !ctx.err() && (sink.restart || (sink.digestFailed && resume->continued))) {
      from = 0;
      resume->kept = 0;
      resume->continued = false;
      continue;
    }
    return result;
  }
}

}  // namespace

ArtifactWriter::ArtifactWriter(int fd, const std::filesystem::path& pathForErrors, std::int64_t limit,
                               const ProgressFunc& progress, const Artifact& artifact)
    : sink_(std::make_unique<ArtifactSink>(pathForErrors, fd, limit > 0 ? limit : kClientDownloadLimit, progress,
                                           artifact.Size)),
      artifact_(artifact) {}

ArtifactWriter::~ArtifactWriter() = default;

base::Error ArtifactWriter::onResponse(const Response& response) {
  return sink_->onResponse(response);
}

base::Error ArtifactWriter::onBody(std::string_view chunk) {
  return sink_->onBody(chunk);
}

base::Error ArtifactWriter::finish(const base::Error& transferErr) {
  return sink_->finish(transferErr, artifact_, /*durable=*/false);
}

base::Error Download(const base::Context& ctx, HttpClient& http, const std::filesystem::path& dest, std::int64_t limit,
                     const ProgressFunc& progress, const Artifact& artifact) {
  return download(ctx, http, dest, -1, limit, progress, artifact, /*durable=*/true);
}

base::Error DownloadTo(const base::Context& ctx, HttpClient& http, int fd, const std::filesystem::path& pathForErrors,
                       std::int64_t limit, const ProgressFunc& progress, const Artifact& artifact) {
  return download(ctx, http, pathForErrors, fd, limit, progress, artifact, /*durable=*/false);
}

base::Error DownloadTo(const base::Context& ctx, HttpClient& http, int fd, const std::filesystem::path& pathForErrors,
                       std::int64_t limit, const ProgressFunc& progress, const Artifact& artifact, Resume& resume) {
  return download(ctx, http, pathForErrors, fd, limit, progress, artifact, /*durable=*/false, &resume);
}

}  // namespace update
