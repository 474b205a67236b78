// The delta update: the file index fetched and checked, installed files reused by their
// content, and the rest fetched as byte ranges of the archive and inflated into staging.
#include "update/delta.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "base/quote.h"
#include "base/text.h"
#include "update/archive.h"
#include "update/file_index.h"
#include "update/hashing.h"
#include "update/inflate.h"
#include "update/install.h"
#include "update/validator.h"

namespace update {

namespace {

// Neighbouring entries closer than this are fetched in one range: a gap costs less than
// another request's round trip.
constexpr std::uint64_t kRangeGap = 64 * 1024;
// Coalescing stops at this length, so that a failed range costs little to fetch again.
// A single entry longer than this is still one range: it is streamed, never held.
constexpr std::uint64_t kRangeCap = std::uint64_t{16} << 20;
// Reading installed files and writing inflated data, per worker.
constexpr std::size_t kCopyBuffer = 256 * 1024;
constexpr std::size_t kInflateBuffer = 128 * 1024;

using Digest = Sha256Digest;

// A fallback or an error: what ends a step before its end.
struct Stop {
  base::Error err;                        // fails the update
  std::optional<FallbackReason> fallback;  // the whole archive is fetched instead, for this reason
  explicit operator bool() const { return err || fallback; }
  static Stop fail(base::Error e) { return {std::move(e), {}}; }
  static Stop fallBack(Fallback why, std::string detail = {}) {
    return {{}, FallbackReason{why, std::move(detail)}};
  }
};

// ---- The index -------------------------------------------------------------

// Collects a small body up to a limit.
class BodyCollector : public ResponseHandler {
 public:
  explicit BodyCollector(std::int64_t limit) : limit_(limit) {}
  base::Error onResponse(const Response& r) override {
    if (r.status != 200) return statusError(r);
    if (r.contentLength > limit_) return tooLarge();
    return {};
  }
  base::Error onBody(std::string_view chunk) override {
    if (static_cast<std::int64_t>(body.size() + chunk.size()) > limit_) return tooLarge();
    body.append(chunk);
    return {};
  }
  std::string body;

 private:
  base::Error tooLarge() const { return base::Error(fmt::format("größer als {} Bytes", limit_)); }
  std::int64_t limit_;
};

}  // namespace

base::Result<FileIndex> FetchFileIndex(const base::Context& ctx, HttpClient& http, const Artifact& artifact,
                                       std::string& fallback) {
  const ArtifactIndex& stated = *artifact.Index;
  auto request = Request::get(stated.URL);
  if (!request) {
    fallback = fmt::format("Dateiindex nicht abrufbar: {}", request.error().text());
    return FileIndex{};
  }
  const std::int64_t limit = stated.Size > 0 ? std::min(stated.Size, kFileIndexLimit) : kFileIndexLimit;
  BodyCollector collector(limit);
  if (auto err = http.send(ctx, *request, collector)) {
    if (auto cerr = ctx.err()) return base::fail(cerr);
    fallback = fmt::format("Dateiindex nicht abrufbar: {}", err.text());
    return FileIndex{};
  }
  if (stated.Size > 0 && static_cast<std::int64_t>(collector.body.size()) != stated.Size) {
    fallback = fmt::format("Dateiindex ungültig: {} statt {} Bytes", collector.body.size(), stated.Size);
    return FileIndex{};
  }
  auto want = decodeDigest(stated.SHA256);
  auto got = base::sha256(collector.body);
  if (!want || !got || !equalBytes(*got, *want)) {
    fallback = "Dateiindex ungültig: SHA-256-Prüfsumme stimmt nicht";
    return FileIndex{};
  }
  auto index = parseFileIndex(collector.body);
  if (!index) {
    std::string_view text = index.error().text();
    if (text.starts_with("Dateiindex: ")) text.remove_prefix(std::string_view("Dateiindex: ").size());
    fallback = fmt::format("Dateiindex ungültig: {}", text);
    return FileIndex{};
  }
  auto archiveDigest = decodeDigest(artifact.SHA256);
  if ((artifact.Size > 0 && index->archiveSize != static_cast<std::uint64_t>(artifact.Size)) || !archiveDigest ||
      !equalBytes(*archiveDigest, index->archiveSha256)) {
    fallback = "Dateiindex passt nicht zum Archiv";
    return FileIndex{};
  }
  return index;
}

namespace {

// ---- Reusing installed files ----------------------------------------------

// The process's file-creation mask without changing it (umask() cannot read it alone,
// and changing it races with every thread that creates files).
std::optional<mode_t> currentUmask() {
  auto status = base::readFile("/proc/self/status", 1 << 20);
  if (!status) return std::nullopt;
  auto at = status->find("\nUmask:");
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = base::trim(std::string_view(*status).substr(at + 7, 8));
  unsigned value = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value, 8);
  if (ec != std::errc()) return std::nullopt;
  return static_cast<mode_t>(value & 0777);
}

// Creates a staged file, replacing one a failed attempt may have left.
int createStaged(int dirFd, const std::string& rel, mode_t mode, int access) {
  const int flags = access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(dirFd, rel.c_str(), flags, mode);
  if (fd >= 0 || errno != EEXIST) return fd;
  if (::unlinkat(dirFd, rel.c_str(), 0) != 0) return -1;
  return ::openat(dirFd, rel.c_str(), flags, mode);
}

// Counts the installed bytes hashed, for the caller's progress, and ends hashing once
// the run is cancelled: a large file would otherwise hold a cancellation up for seconds.
class CheckMeter {
 public:
  CheckMeter(const base::Context& ctx, EventSink& events) : ctx_(ctx), events_(events) {}

  void addToTotal(std::uint64_t n) {
    if (n == 0) return;
    base::MutexLock lock(mu_);
    total_ += n;
    const auto [done, total] = figures();
    lock.unlock();
    events_.progress(UpdateEventKind::checking, done, total);
  }

  // One file's share of the total: all of it counts once the file is done with,
  // however far it was read (a file of the wrong size is not read at all).
  class File {
   public:
    File(CheckMeter& meter, std::uint64_t size) : meter_(meter), size_(size) {}
    ~File() {
      if (!meter_.ctx_.done()) meter_.add(size_ - counted_);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    // Counts `n` bytes read; false once the run is cancelled.
    bool read(std::uint64_t n) {
      n = std::min(n, size_ - counted_);
      counted_ += n;
      meter_.add(n);
      return !meter_.ctx_.done();
    }

   private:
    CheckMeter& meter_;
    const std::uint64_t size_;
    std::uint64_t counted_ = 0;
  };

 private:
  void add(std::uint64_t n) {
    if (n == 0) return;
    base::MutexLock lock(mu_);
    checked_ += n;
    const auto [done, total] = figures();
    lock.unlock();
    events_.progress(UpdateEventKind::checking, done, total);
  }
  // The figures of now, told by the caller once the meter's lock is let go; the sink
  // keeps them growing.
  std::pair<std::int64_t, std::int64_t> figures() const REQUIRES(mu_) {
    return {static_cast<std::int64_t>(std::min(checked_, total_)), static_cast<std::int64_t>(total_)};
  }

  const base::Context& ctx_;
  EventSink& events_;
  base::Mutex mu_;
  std::uint64_t checked_ GUARDED_BY(mu_) = 0;
  std::uint64_t total_ GUARDED_BY(mu_) = 0;
};

// What placing one installed file into staging came to.
struct Reuse {
  bool placed = false;
  // The content's digest as read, when it was read whole: a mismatch tells which
  // other entry the file might serve.
  std::optional<Digest> digest;
  base::Error err;  // the staging side failed (a full disk): the update fails
};

// Places installed files into the staging folder and hashes what lands there.
class Reuser {
 public:
  Reuser(const fs::path& installDir, const fs::path& staging, int stagingFd, std::string_view executable)
      : installDir_(installDir), staging_(staging), stagingFd_(stagingFd), umask_(currentUmask()) {
    if (!executable.empty()) executable_ = cleanSlashPath(executable);
  }

  // Puts installed file `from` at `e`'s place in staging: by reflink, else by hard link
  // when the mode is already right, else by copy; keeps it only when its bytes hash to
  // the entry's digest.
  Reuse place(const IndexEntry& e, const std::string& from, CheckMeter::File& check) {
    Reuse r;
    const fs::path source = installDir_ / from;
    base::UniqueFd src(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!src || ::fstat(src.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) != e.size) {
      return r;
    }
    const mode_t created = static_cast<mode_t>(e.mode & 0777);
    if (reflinks_.load()) {
      if (auto done = placeByReflink(e, src.get(), created, r, check); done) return r;
    }
    // A hard link shares the old installation's file, which must stay as it is until
    // the swap (it is the way back): only a file whose mode is already the final one
    // is linked, and nothing is ever written or changed through the link.
    if (umask_ && (st.st_mode & 07777) == finalMode(e)) {
      if (::linkat(AT_FDCWD, source.c_str(), stagingFd_, e.path.c_str(), 0) == 0) {
        base::UniqueFd staged(::openat(stagingFd_, e.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        struct stat sst;
        if (staged && ::fstat(staged.get(), &sst) == 0 && S_ISREG(sst.st_mode) &&
            (sst.st_mode & 07777) == finalMode(e)) {
          r.digest = hashFile(staged.get(), e.size, check);
        }
        return keepIfMatches(e, r);
      }
    }
    return placeByCopy(e, src.get(), created, r, check);
  }

  // The digest of an installed file's content, read whole; nullopt when unreadable.
  std::optional<Digest> installedDigest(const std::string& from, std::uint64_t size, CheckMeter::File& check) {
    base::UniqueFd src(::open((installDir_ / from).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!src || ::fstat(src.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return hashFile(src.get(), size, check);
  }

  // An empty file needs no source.
  Reuse placeEmpty(const IndexEntry& e) {
    Reuse r;
    base::UniqueFd out(createStaged(stagingFd_, e.path, static_cast<mode_t>(e.mode & 0777), O_WRONLY));
    if (!out) {
      r.err = stagedError(e, "open", errno);
      return r;
    }
    r.digest = base::sha256({});
    return keepIfMatches(e, r);
  }

 private:
  // The mode the finished file has: the entry's bits under the mask, and the game
  // program made executable, as the build's last step does.
  mode_t finalMode(const IndexEntry& e) const {
    mode_t mode = static_cast<mode_t>(e.mode & 0777) & ~*umask_;
    if (!executable_.empty() && e.path == executable_) mode |= 0111;
    return mode;
  }

  bool placeByReflink(const IndexEntry& e, int src, mode_t created, Reuse& r, CheckMeter::File& check) {
    base::UniqueFd out(createStaged(stagingFd_, e.path, created, O_RDWR));
    if (!out) {
      r.err = stagedError(e, "open", errno);
      return true;
    }
    if (::ioctl(out.get(), FICLONE, src) != 0) {
      const int err = errno;
      (void)out.close(staging_ / e.path);
      ::unlinkat(stagingFd_, e.path.c_str(), 0);
      if (auto failed = stagedError(e, "ioctl FICLONE", err); failed.is(base::ErrorCode::noSpace)) {
        r.err = failed;
        return true;
      }
      // Not on this file system (or not across these two folders): never again.
      reflinks_.store(false);
      return false;
    }
    r.digest = hashFile(out.get(), e.size, check);
    keepIfMatches(e, r);
    return true;
  }

  Reuse placeByCopy(const IndexEntry& e, int src, mode_t created, Reuse& r, CheckMeter::File& check) {
    base::UniqueFd out(createStaged(stagingFd_, e.path, created, O_WRONLY));
    if (!out) {
      r.err = stagedError(e, "open", errno);
      return r;
    }
    // Copied through our own buffer, so the bytes are hashed on their way in one pass.
    auto buffer = std::make_unique<char[]>(kCopyBuffer);
    Sha256 sha;
    std::uint64_t copied = 0;
    for (;;) {
      const ssize_t n = ::read(src, buffer.get(), kCopyBuffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (copied + static_cast<std::uint64_t>(n) > e.size) break;
      if (!check.read(static_cast<std::uint64_t>(n))) break;
      sha.add(buffer.get(), static_cast<std::size_t>(n));
      if (auto err = base::writeAll(out.get(), std::string_view(buffer.get(), static_cast<std::size_t>(n)),
                                    staging_ / e.path)) {
        ::unlinkat(stagingFd_, e.path.c_str(), 0);
        r.err = err;
        return r;
      }
      copied += static_cast<std::uint64_t>(n);
    }
    if (copied == e.size) r.digest = sha.finish();
    if (auto err = out.close(staging_ / e.path)) {
      ::unlinkat(stagingFd_, e.path.c_str(), 0);
      r.err = err;
      return r;
    }
    return keepIfMatches(e, r);
  }

  Reuse& keepIfMatches(const IndexEntry& e, Reuse& r) {
    r.placed = r.digest && equalBytes(*r.digest, e.sha256);
    if (!r.placed) ::unlinkat(stagingFd_, e.path.c_str(), 0);
    return r;
  }

  static std::optional<Digest> hashFile(int fd, std::uint64_t size, CheckMeter::File& check) {
    return update::hashFile(fd, size, [&check](std::uint64_t n) { return check.read(n); });
  }

  base::Error stagedError(const IndexEntry& e, std::string_view op, int err) const {
    return base::Error::wrap(fmt::format("Datei {} bereitstellen", base::quoteShort(e.path)),
                             base::pathError(op, staging_ / e.path, err));
  }

  const fs::path& installDir_;
  const fs::path& staging_;
  const int stagingFd_;
  const std::optional<mode_t> umask_;  // unknown: nothing is hard-linked
  std::string executable_;
  std::atomic<bool> reflinks_{true};
};

// ---- Fetching ranges -------------------------------------------------------

struct Range {
  std::uint64_t first = 0;           // inclusive
  std::uint64_t last = 0;            // inclusive
  std::vector<std::size_t> entries;  // into the index, by data offset
  bool lastTry = false;              // a failing entry ends the delta update
};

std::vector<Range> planRanges(const FileIndex& index, std::vector<std::size_t> fetch) {
  std::sort(fetch.begin(), fetch.end(),
            [&](std::size_t a, std::size_t b) { return index.entries[a].dataOffset < index.entries[b].dataOffset; });
  std::vector<Range> ranges;
  for (std::size_t i : fetch) {
    const IndexEntry& e = index.entries[i];
    const std::uint64_t first = e.dataOffset, end = e.dataOffset + e.compressedSize;
    if (!ranges.empty()) {
      Range& r = ranges.back();
      if (first > r.last && first - r.last - 1 <= kRangeGap && end - r.first <= kRangeCap) {
        r.last = end - 1;
        r.entries.push_back(i);
        continue;
      }
    }
    ranges.push_back({first, end - 1, {i}, false});
  }
  return ranges;
}

std::uint64_t rangeBytes(const std::vector<Range>& ranges) {
  std::uint64_t n = 0;
  for (const auto& r : ranges) n += r.last - r.first + 1;
  return n;
}

// The summary of fetching the file entries `fetch` of `index`, and the ranges for it.
std::vector<Range> planFetch(const FileIndex& index, const std::vector<std::size_t>& fetch, DeltaSummary& summary) {
  auto ranges = planRanges(index, fetch);
  summary.changedFiles = fetch.size();
  summary.fetchBytes = rangeBytes(ranges);
  summary.archiveBytes = index.archiveSize;
  return ranges;
}

bool isIdentity(std::string_view encoding) {
  encoding = base::trim(encoding);
  return encoding.empty() || base::equalsIgnoringCase(encoding, "identity");
}

// Inflates (or copies) one entry's compressed bytes into its staged file, with the
// CRC-32 and SHA-256 of what comes out. One per fetching thread, reused.
class EntryWriter {
 public:
  EntryWriter() : out_(std::make_unique<char[]>(kInflateBuffer)) {}
  EntryWriter(const EntryWriter&) = delete;
  EntryWriter& operator=(const EntryWriter&) = delete;

  base::Error start(const IndexEntry& e, int stagingFd, const fs::path& staging) {
    e_ = &e;
    stagingFd_ = stagingFd;
    target_ = staging / e.path;
    bad_ = false;
    written_ = handedOver_ = 0;
    crc_ = crc32_z(0, nullptr, 0);
    sha_.reset();
    if (e.method != kMethodStored && !inflater_.reset()) bad_ = true;
    file_ = base::UniqueFd(createStaged(stagingFd, e.path, static_cast<mode_t>(e.mode & 0777), O_WRONLY));
    if (!file_) return base::pathError("open", target_, errno);
    return {};
  }

  // The entry's next compressed bytes. An error is the disk's; a damaged entry only
  // marks itself bad and takes the rest of its bytes unread.
  base::Error add(std::string_view in) {
    if (bad_) return {};
    if (e_->method == kMethodStored) return emit(in.data(), in.size());
    if (inflater_.ended()) {
      bad_ = !in.empty();  // bytes after the end of the stream
      return {};
    }
    inflater_.feed(in);
    for (std::string_view piece; !bad_ && !(piece = inflater_.next({out_.get(), kInflateBuffer})).empty();) {
      if (auto err = emit(piece.data(), piece.size())) return err;
    }
    if (inflater_.damaged() || inflater_.leftover() > 0) bad_ = true;
    return {};
  }

  // Whether the entry came out whole and as the index says; a bad one is removed.
  base::Result<bool> finish() {
    const bool ended = e_->method == kMethodStored || inflater_.ended();
    bool good = !bad_ && ended && written_ == e_->size && crc_ == e_->crc32;
    if (good) {
      auto digest = sha_.finish();
      good = digest && equalBytes(*digest, e_->sha256);
    }
    if (good && written_ > handedOver_) startWriteback();
    auto closeErr = file_.close(target_);
    if (!good || closeErr) ::unlinkat(stagingFd_, e_->path.c_str(), 0);
    if (closeErr) return base::fail(closeErr);
    return good;
  }

  // Drops an entry cut short; its file goes.
  void abandon() {
    if (!file_) return;
    (void)file_.close(target_);
    ::unlinkat(stagingFd_, e_->path.c_str(), 0);
  }

  bool open() const { return static_cast<bool>(file_); }

 private:
  base::Error emit(const char* data, std::size_t len) {
    if (len == 0) return {};
    if (len > e_->size - written_) {
      bad_ = true;  // longer than the index says
      return {};
    }
    crc_ = crc32_z(crc_, reinterpret_cast<const Bytef*>(data), len);
    sha_.add(data, len);
    if (auto err = base::writeAll(file_.get(), std::string_view(data, len), target_)) return err;
    written_ += len;
    if (written_ - handedOver_ >= static_cast<std::uint64_t>(base::kWritebackStep)) startWriteback();
    return {};
  }

  // The tree is flushed as a whole before the swap; started now, little is left then.
  void startWriteback() {
    base::startWriteback(file_.get(), static_cast<std::int64_t>(handedOver_), static_cast<std::int64_t>(written_));
    handedOver_ = written_;
  }

  const IndexEntry* e_ = nullptr;
  int stagingFd_ = -1;
  fs::path target_;
  base::UniqueFd file_;
  Inflater inflater_;
  std::unique_ptr<char[]> out_;
  bool bad_ = false;
  std::uint64_t written_ = 0;
  std::uint64_t handedOver_ = 0;
  uLong crc_ = 0;
  Sha256 sha_;
};

// Runs the range requests of one delta update and gathers what they came to. Its
// methods run on the fetching threads; shared state is under mu_.
class Fetcher {
 public:
  Fetcher(const base::Context& ctx, HttpClient& http, const DeltaRequest& request, EventSink& events,
          const FileIndex& index, int stagingFd, const fs::path& staging, std::uint64_t total)
      : ctx_(ctx),
        http_(http),
        request_(request),
        events_(events),
        index_(index),
        stagingFd_(stagingFd),
        staging_(staging),
        total_(total) {}

  // Fetches `ranges` with up to inFlight requests at once. The first range goes alone
  // until its head arrives, so that every other request can carry its validator. Past
  // the time their bytes are allowed (DeltaRequest::rangeDeadlineBase, rangeFloorRate)
  // the run stops with a fallback.
  void run(const std::vector<Range>& ranges) {
    const unsigned workers = std::clamp<unsigned>(request_.inFlight, 1, 16);
    std::atomic<std::size_t> next{0};
    {
      base::MutexLock lock(mu_);
      slots_.assign(workers, base::CancelFunc());
    }
    while (writers_.size() < workers) writers_.push_back(std::make_unique<EntryWriter>());
    auto work = [&](unsigned slot) {
      for (std::size_t i; (i = next.fetch_add(1)) < ranges.size();) {
        if (i > 0 && !waitForValidator()) return;
        if (stopped()) return;
        fetch(ranges[i], slot);
      }
    };
    // The stall limit watches each transfer alone; a server that trickles just above it
    // would hold the update for as long as it likes.
    auto [watch, endWatch] = base::withCancel(ctx_);
    std::jthread watchdog([this, watch = watch, allowed = allowedFor(rangeBytes(ranges))] {
      if (!watch.waitFor(allowed)) expire();
    });
    std::vector<std::jthread> threads;
    for (unsigned w = 1; w < workers && w < ranges.size(); ++w) threads.emplace_back(work, w);
    work(0);
    threads.clear();
    endWatch();
  }

  // After run: entries to fetch once more.
  std::vector<std::size_t> takeFailed() {
    base::MutexLock lock(mu_);
    std::sort(failed_.begin(), failed_.end());
    failed_.erase(std::unique(failed_.begin(), failed_.end()), failed_.end());
    return std::exchange(failed_, {});
  }

  void addToTotal(std::uint64_t more) {
    base::MutexLock lock(mu_);
    total_ += more;
  }

  Stop stop() {
    base::MutexLock lock(mu_);
    return stop_;
  }
  bool archiveDownloaded() {
    base::MutexLock lock(mu_);
    return archiveDone_;
  }
  std::size_t requests() const { return requests_.load(); }

 private:
  // One range request's response.
  class RangeHandler : public ResponseHandler {
   public:
    RangeHandler(Fetcher& f, const Range& range, EntryWriter& writer, unsigned slot)
        : slot_(slot), f_(f), range_(range), writer_(writer), pos_(range.first) {}

    base::Error onResponse(const Response& r) override {
      answered_ = true;
      if (r.status == 200) return f_.takeWholeArchive(r, *this);
      if (r.status == 416) return f_.fallBack(Fallback::rangeRefused);
      if (r.status != 206) return f_.fallBack(Fallback::rangeFailed, fmt::format("HTTP {}", r.statusLine));
      if (!isIdentity(r.contentEncoding)) return f_.fallBack(Fallback::rangeEncoded, r.contentEncoding);
      const std::uint64_t length = range_.last - range_.first + 1;
      if (!isContentRange(r.contentRange, range_.first, range_.last, f_.index_.archiveSize) ||
          (r.contentLength >= 0 && static_cast<std::uint64_t>(r.contentLength) != length)) {
        return f_.fallBack(Fallback::wrongRange, r.contentRange);
      }
      return f_.checkValidator(rangeValidator(r));
    }

    base::Error onBody(std::string_view chunk) override {
      if (whole_) return whole_->onBody(chunk);
      f_.received(chunk.size());
      while (!chunk.empty()) {
        if (pos_ > range_.last) return f_.fallBack(Fallback::tooMuchData);
        if (f_.ctx_.done()) return f_.ctx_.err();
        if (!writer_.open()) {
          if (next_ >= range_.entries.size()) {
            // The gap after the last entry: nothing of it is needed.
            const std::uint64_t skip = std::min<std::uint64_t>(chunk.size(), range_.last + 1 - pos_);
            pos_ += skip;
            chunk.remove_prefix(static_cast<std::size_t>(skip));
            continue;
          }
          const IndexEntry& e = f_.index_.entries[range_.entries[next_]];
          if (pos_ < e.dataOffset) {
            const std::uint64_t skip = std::min<std::uint64_t>(chunk.size(), e.dataOffset - pos_);
            pos_ += skip;
            chunk.remove_prefix(static_cast<std::size_t>(skip));
            continue;
          }
          if (auto err = writer_.start(e, f_.stagingFd_, f_.staging_)) return f_.fail(err);
        }
        const IndexEntry& e = f_.index_.entries[range_.entries[next_]];
        const std::uint64_t take = std::min<std::uint64_t>(chunk.size(), e.dataOffset + e.compressedSize - pos_);
        if (auto err = writer_.add(chunk.substr(0, static_cast<std::size_t>(take)))) return f_.fail(err);
        pos_ += take;
        chunk.remove_prefix(static_cast<std::size_t>(take));
        if (pos_ == e.dataOffset + e.compressedSize) {
          auto good = writer_.finish();
          if (!good) return f_.fail(good.error());
          if (!*good) f_.entryFailed(range_, range_.entries[next_]);
          ++next_;
        }
      }
      return {};
    }

    // Before the same range is asked for again: nothing of this try stays.
    void abandon() {
      writer_.abandon();
      next_ = 0;
    }

    // After the transfer: entries it did not bring whole.
    void unfinished() {
      writer_.abandon();
      for (std::size_t i = next_; i < range_.entries.size(); ++i) f_.entryFailed(range_, range_.entries[i]);
    }

    bool answered() const { return answered_; }

    // Set once the answer turned out to be the whole archive.
    std::optional<ArtifactWriter> whole_;
    // The fetching thread's place in Fetcher::slots_.
    const unsigned slot_;

   private:
    Fetcher& f_;
    const Range& range_;
    EntryWriter& writer_;
    std::uint64_t pos_;
    std::size_t next_ = 0;
    bool answered_ = false;
  };

  void fetch(const Range& range, unsigned slot) {
    auto request = Request::get(request_.artifact.URL);
    if (!request) {
      (void)fallBack(Fallback::rangeFailed, fmt::format("Archiv-Adresse: {}", request.error().text()));
      return;
    }
    // A range of many MiB may rightly take long on a slow line; the stall limit watches it.
    request->streaming = true;
    request->headers.emplace_back("Range", fmt::format("bytes={}-{}", range.first, range.last));
    // Byte positions count in the archive as stored, never in a compressed transfer form.
    request->headers.emplace_back("Accept-Encoding", "identity");
    if (auto v = validator(); !v.empty()) request->headers.emplace_back("If-Range", v);

    // The network's failures, not the server's answers: a connection refused or reset
    // before any answer, or the body of an entry's second try cut off. They are tried
    // again after a pause that doubles, as long as the pauses stay within the budget;
    // past it the network is taken as gone and the update fails, as a download would.
    std::chrono::milliseconds pause = kFirstRetryPause, paused{0};
    for (;;) {
      auto [tctx, cancel] = base::withCancel(ctx_);
      {
        base::MutexLock lock(mu_);
        if (stop_ || archiveClaimed_) return;
        slots_[slot] = cancel;
      }
      RangeHandler handler(*this, range, *writers_[slot], slot);
      ++requests_;
      auto err = http_.send(tctx, *request, handler);
      {
        base::MutexLock lock(mu_);
        slots_[slot] = base::CancelFunc();
      }
      if (handler.whole_) {
        finishWholeArchive(*handler.whole_, err);
        return;
      }
      if (auto cerr = ctx_.err()) {
        handler.unfinished();
        setStop(Stop::fail(cerr));
        return;
      }
      const bool networkFailed = err && (!handler.answered() || range.lastTry) && !stopped();
      if (!networkFailed) {
        // A first try's body that broke off: its unfinished entries are tried once
        // more, alone.
        handler.unfinished();
        headSeen();
        return;
      }
      handler.abandon();
      if (paused + pause > request_.retryBudget) {
        handler.unfinished();
        setStop(Stop::fail(base::Error::wrap("Teilbereich laden", err)));
        return;
      }
      // The pause ends early when the run does, by cancellation or another range's stop.
      auto [pauseCtx, endPause] = base::withCancel(ctx_);
      {
        base::MutexLock lock(mu_);
        if (stop_ || archiveClaimed_) return;
        slots_[slot] = endPause;
      }
      const bool ended = pauseCtx.waitFor(pause);
      {
        base::MutexLock lock(mu_);
        slots_[slot] = base::CancelFunc();
      }
      if (ended) {
        if (auto cerr = ctx_.err()) setStop(Stop::fail(cerr));
        return;
      }
      paused += pause;
      pause = std::min(pause * 2, kLastRetryPause);
    }
  }

  // The base, and `bytes` at the floor rate.
  std::chrono::milliseconds allowedFor(std::uint64_t bytes) const {
    const std::uint64_t rate = std::max<std::uint64_t>(request_.rangeFloorRate, 1);
    const std::uint64_t ms = std::min<std::uint64_t>(bytes / rate * 1000 + bytes % rate * 1000 / rate, INT64_MAX / 2);
    return request_.rangeDeadlineBase + std::chrono::milliseconds(static_cast<std::int64_t>(ms));
  }

  // ---- Shared state, all under mu_ ----

  // The ranges are overdue. A whole archive that came as the answer to one is the
  // download now, with no deadline of its own.
  void expire() {
    setStop(Stop::fallBack(Fallback::tooSlow), /*unlessWholeArchive=*/true);
  }

  base::Error fallBack(Fallback why, std::string detail = {}) {
    setStop(Stop::fallBack(why, std::move(detail)));
    return base::Error("Teilaktualisierung abgebrochen");
  }
  base::Error fail(base::Error err) {
    setStop(Stop::fail(err));
    return err;
  }
  void setStop(Stop s, bool unlessWholeArchive = false) {
    std::vector<base::CancelFunc> cancels;
    {
      base::MutexLock lock(mu_);
      if (unlessWholeArchive && archiveClaimed_) return;
      if (!stop_) stop_ = std::move(s);
      cancels = slots_;
      headKnown_ = true;
    }
    headChanged_.notify_all();
    for (auto& c : cancels) {
      if (c) c();
    }
  }
  bool stopped() {
    base::MutexLock lock(mu_);
    return static_cast<bool>(stop_) || archiveDone_ || archiveClaimed_;
  }

  void entryFailed(const Range& range, std::size_t entry) {
    if (range.lastTry) {
      (void)fallBack(Fallback::entryFailed, index_.entries[entry].path);
      return;
    }
    base::MutexLock lock(mu_);
    failed_.push_back(entry);
  }

  void received(std::uint64_t n) {
    base::MutexLock lock(mu_);
    received_ += n;
    const auto done = static_cast<std::int64_t>(std::min(received_, total_));
    const auto total = static_cast<std::int64_t>(total_);
    lock.unlock();
    events_.progress(UpdateEventKind::fetching, done, total);
  }

  void headSeen() {
    {
      base::MutexLock lock(mu_);
      headKnown_ = true;
    }
    headChanged_.notify_all();
  }

  bool waitForValidator() {
    base::MutexLock lock(mu_);
    while (!headKnown_) headChanged_.wait(mu_);
    return !stop_ && !archiveClaimed_;
  }

  std::string validator() {
    base::MutexLock lock(mu_);
    return validator_;
  }

  base::Error checkValidator(const std::string& v) {
    {
      base::MutexLock lock(mu_);
      if (!headKnown_ || !validatorSet_) {
        validator_ = v;
        validatorSet_ = true;
        headKnown_ = true;
        headChanged_.notify_all();
        return {};
      }
      if (v == validator_) return {};
    }
    return fallBack(Fallback::archiveChanged);
  }

  // A 200 answer to a range: the body is the whole archive. It is kept as the full
  // download, the other requests end, and nothing is asked for again.
  base::Error takeWholeArchive(const Response& r, RangeHandler& handler) {
    // Without a file to keep it in, the body is of no use here.
    if (request_.archiveFd < 0) return fallBack(Fallback::noRanges);
    std::vector<base::CancelFunc> cancels;
    {
      base::MutexLock lock(mu_);
      if (stop_ || archiveClaimed_) return base::Error("Teilaktualisierung abgebrochen");
      archiveClaimed_ = true;
      headKnown_ = true;
      cancels = slots_;
    }
    headChanged_.notify_all();
    // Every other transfer ends; this one goes on under its own context.
    for (unsigned i = 0; i < cancels.size(); ++i) {
      if (cancels[i] && i != handler.slot_) cancels[i]();
    }
    events_({.kind = UpdateEventKind::wholeArchive,
             .fallback = {Fallback::noRanges, {}},
             .tried = true,
             .midFetch = true});
    const std::uint64_t size =
        request_.artifact.Size > 0 ? static_cast<std::uint64_t>(request_.artifact.Size) : index_.archiveSize;
    if (auto err = CheckFreeSpace(request_.archivePath.parent_path(), size)) return fail(err);
    handler.whole_.emplace(request_.archiveFd, request_.archivePath, kClientDownloadLimit, progressOfArchive(),
                           request_.artifact);
    if (auto err = handler.whole_->onResponse(r)) return fail(err);
    return {};
  }

  ProgressFunc progressOfArchive() {
    if (!events_) return {};
    return [this](std::int64_t written, std::int64_t total) {
      events_.progress(UpdateEventKind::fetching, written, total);
    };
  }

  void finishWholeArchive(ArtifactWriter& writer, const base::Error& err) {
    // The slot's own cancellation is not the caller's: only ctx_ counts.
    base::Error sendErr = err;
    if (auto cerr = ctx_.err()) sendErr = cerr;
    if (auto ferr = writer.finish(sendErr)) {
      setStop(Stop::fail(ferr));
      return;
    }
    base::MutexLock lock(mu_);
    archiveDone_ = true;
  }

  const base::Context& ctx_;
  HttpClient& http_;
  const DeltaRequest& request_;
  EventSink& events_;
  const FileIndex& index_;
  const int stagingFd_;
  const fs::path& staging_;
  std::atomic<std::size_t> requests_{0};
  std::vector<std::unique_ptr<EntryWriter>> writers_;  // one per thread

  base::Mutex mu_;
  std::condition_variable_any headChanged_;
  std::vector<base::CancelFunc> slots_ GUARDED_BY(mu_);  // the transfer in flight per thread
  Stop stop_ GUARDED_BY(mu_);
  bool headKnown_ GUARDED_BY(mu_) = false;  // the first range's head came, or never will
  bool validatorSet_ GUARDED_BY(mu_) = false;
  std::string validator_ GUARDED_BY(mu_);
  bool archiveClaimed_ GUARDED_BY(mu_) = false;
  bool archiveDone_ GUARDED_BY(mu_) = false;
  std::vector<std::size_t> failed_ GUARDED_BY(mu_);
  std::uint64_t received_ GUARDED_BY(mu_) = 0;
  std::uint64_t total_ GUARDED_BY(mu_) = 0;
};

// ---- The run ------------------------------------------------------------------

// Makes the index's folders, and those its files need, below the staging folder.
base::Error makeIndexFolders(const FileIndex& index, const fs::path& staging) {
  std::set<std::string> made;
  auto ensure = [&](std::string_view rel) -> base::Error {
    for (std::size_t end = rel.find('/');; end = rel.find('/', end + 1)) {
      std::string prefix(rel.substr(0, end));
      if (made.insert(prefix).second) {
        const fs::path dir = staging / prefix;
        // The same mode extraction gives every folder.
        if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
          return base::Error::wrap("Verzeichnis erstellen", base::pathError("mkdir", dir, errno));
        }
      }
      if (end == std::string_view::npos) return {};
    }
  };
  for (const auto& e : index.entries) {
    if (e.kind == IndexEntryKind::folder) {
      if (auto err = ensure(e.path)) return err;
    } else if (auto slash = e.path.rfind('/'); slash != std::string::npos) {
      if (auto err = ensure(std::string_view(e.path).substr(0, slash))) return err;
    }
  }
  return {};
}

// Room for the new tree as a full unpack takes it: linked files need none, so a delta
// update never needs more than a full one.
std::uint64_t neededSpace(const FileIndex& index, const fs::path& parent) {
  struct statvfs vs;
  const std::uint64_t block = ::statvfs(parent.c_str(), &vs) == 0 && vs.f_frsize > 0 ? vs.f_frsize : 4096;
  std::uint64_t total = 0;
  for (const auto& e : index.entries) {
    const std::uint64_t blocks = e.kind == IndexEntryKind::folder ? 1 : e.size / block + (e.size % block != 0);
    // Sizes are the index's word; a sum that overflows is simply too much.
    if (blocks > (UINT64_MAX - total) / block) return UINT64_MAX;
    total += blocks * block;
  }
  return total;
}

}  // namespace


class DeltaRun {
 public:
  DeltaRun(const base::Context& ctx, HttpClient& http, const DeltaRequest& request)
      : ctx_(ctx), http_(http), request_(request), events_(request.events) {}

  // Fetches and checks the index, reuses every installed file it names into a new
  // staging folder, and decides what is left to fetch. `self` is this run, which the
  // plan keeps for the fetch.
  base::Result<DeltaPlan> plan(std::shared_ptr<DeltaRun> self) {
    DeltaPlan result;
    auto fallback = [&](FallbackReason reason) -> base::Result<DeltaPlan> {
      result.fallback = std::move(reason);
      return std::move(result);
    };
    if (!request_.artifact.Index) return fallback({Fallback::noIndex, {}});
    if (!HasInstallation(request_.installDir)) return fallback({Fallback::notInstalled, {}});

    if (request_.index) {
      index_ = *request_.index;
    } else {
      std::string reason;
      auto index = FetchFileIndex(ctx_, http_, request_.artifact, reason);
      if (!index) return base::fail(index.error());
      if (!reason.empty()) return fallback({Fallback::indexUnusable, reason});
      index_ = std::move(*index);
    }
    // The whole archive would be refused for the same paths: an error, not a fallback.
    if (auto err = CheckPathsFit(request_.installDir, index_)) return base::fail(err);

    const fs::path parent = request_.installDir.parent_path();
    if (auto err = CheckFreeSpace(parent, neededSpace(index_, parent))) return base::fail(err);
    auto staging = MakeStagingFolder(parent, kStagingPrefix, &stagingLock_);
    if (!staging) return base::fail(staging.error());
    staging_.emplace(std::move(*staging));
    if (auto err = makeIndexFolders(index_, staging_->path())) return base::fail(err);

    if (auto stop = reuseInstalled(staging_->path(), stagingLock_.get())) {
      if (stop.err) return base::fail(stop.err);
      return fallback(*stop.fallback);
    }

    std::vector<std::size_t> fetch;
    for (std::size_t i = 0; i < index_.entries.size(); ++i) {
      const IndexEntry& e = index_.entries[i];
      if (e.kind != IndexEntryKind::file) continue;
      ++result.summary.files;
      if (placed_[i]) continue;
      // Only an empty file has no compressed bytes, and it was placed above.
      if (e.compressedSize == 0) return fallback({Fallback::invalidEntry, e.path});
      fetch.push_back(i);
    }
    ranges_ = planFetch(index_, fetch, result.summary);
    summary_ = result.summary;
    if (TooMuchChanged(result.summary)) {
      result.index = index_;
      return fallback({Fallback::tooMuchChanged, {}});
    }
    result.run = std::move(self);
    return result;
  }

  // Fetches what the plan left by ranges, checks it, and finishes the staging folder.
  base::Result<DeltaResult> build() {
    DeltaResult result;
    result.summary = summary_;
    auto fallback = [&](FallbackReason reason) -> base::Result<DeltaResult> {
      result.fallback = std::move(reason);
      return std::move(result);
    };
    const std::vector<Range>& ranges = ranges_;
    events_({.kind = UpdateEventKind::planned, .summary = result.summary});

    if (!ranges.empty()) {
      events_.progress(UpdateEventKind::fetching, 0, static_cast<std::int64_t>(result.summary.fetchBytes));
      Fetcher fetcher(ctx_, http_, request_, events_, index_, stagingLock_.get(), staging_->path(),
                      result.summary.fetchBytes);
      fetcher.run(ranges);
      if (auto failed = fetcher.takeFailed(); !failed.empty() && !fetcher.stop() && !fetcher.archiveDownloaded()) {
        std::vector<Range> again;
        for (std::size_t i : failed) {
          const IndexEntry& e = index_.entries[i];
          again.push_back({e.dataOffset, e.dataOffset + e.compressedSize - 1, {i}, true});
          fetcher.addToTotal(e.compressedSize);
        }
        fetcher.run(again);
      }
      result.requests = fetcher.requests();
      if (auto stop = fetcher.stop()) {
        if (stop.err) return base::fail(stop.err);
        return fallback(*stop.fallback);
      }
      if (fetcher.archiveDownloaded()) {
        result.archiveDownloaded = true;
        result.index = index_;
        return result;
      }
    }
    if (auto err = ctx_.err()) return base::fail(err);

    if (auto err = FinishStagedClient(staging_->path(), request_.version, request_.executable, index_)) {
      return base::fail(err);
    }
    result.installedIntact = ranges.empty() && installedAsStaged(staging_->path());
    result.staging.emplace(std::move(*staging_));
    staging_.reset();
    return result;
  }

 private:
  // Places every file the installed client already has into staging: first from the
  // same path, then, for what is left, from any installed file of the same content.
  Stop reuseInstalled(const fs::path& staging, int stagingFd) {
    placed_.assign(index_.entries.size(), false);
    const auto installed = scanInstalled(request_.installDir);
    std::unordered_map<std::string_view, std::size_t> byPath;
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> bySize;
    for (std::size_t i = 0; i < installed.size(); ++i) {
      byPath.emplace(installed[i].path, i);
      bySize[installed[i].size].push_back(i);
    }
    std::vector<std::optional<Digest>> known(installed.size());

    Reuser reuser(request_.installDir, staging, stagingFd, request_.executable);
    // The first failure on the staging side, which ends the work of every thread.
    struct Halt {
      base::Mutex mu;
      Stop stop GUARDED_BY(mu);
      Stop get() {
        base::MutexLock lock(mu);
        return stop;
      }
    } halt;
    auto record = [&](Reuse r) {
      if (!r.err) return r.placed;
      base::MutexLock lock(halt.mu);
      if (!halt.stop) halt.stop = Stop::fail(r.err);
      return false;
    };
    auto halted = [&] { return ctx_.done() || static_cast<bool>(halt.get()); };

    std::vector<std::size_t> files;
    CheckMeter meter(ctx_, events_);
    std::uint64_t toCheck = 0;
    for (std::size_t i = 0; i < index_.entries.size(); ++i) {
      const IndexEntry& e = index_.entries[i];
      if (e.kind != IndexEntryKind::file) continue;
      files.push_back(i);
      if (auto same = byPath.find(e.path); same != byPath.end() && installed[same->second].size == e.size) {
        toCheck += e.size;
      }
    }
    meter.addToTotal(toCheck);
    inPlace_.assign(index_.entries.size(), false);
    parallelFor(files.size(), hashWorkers(), [&](std::size_t k) {
      if (halted()) return;
      const std::size_t i = files[k];
      const IndexEntry& e = index_.entries[i];
      if (e.size == 0) {
        placed_[i] = record(reuser.placeEmpty(e));
        return;
      }
      auto same = byPath.find(e.path);
      if (same == byPath.end() || installed[same->second].size != e.size) return;
      CheckMeter::File check(meter, e.size);
      Reuse r = reuser.place(e, installed[same->second].path, check);
      known[same->second] = r.digest;
      placed_[i] = record(r);
      inPlace_[i] = placed_[i];
    });
    if (auto err = ctx_.err()) return Stop::fail(err);
    if (auto stop = halt.get()) return stop;

    // Renamed and copied files: installed files of a size some unplaced entry has,
    // hashed once each, then matched by digest.
    std::vector<std::size_t> unhashed;
    std::set<std::size_t> wanted;
    for (std::size_t i : files) {
      if (placed_[i]) continue;
      auto it = bySize.find(index_.entries[i].size);
      if (it == bySize.end()) continue;
      for (std::size_t c : it->second) {
        if (!known[c] && wanted.insert(c).second) unhashed.push_back(c);
      }
    }
    toCheck = 0;
    for (std::size_t c : unhashed) toCheck += installed[c].size;
    meter.addToTotal(toCheck);
    parallelFor(unhashed.size(), hashWorkers(), [&](std::size_t k) {
      if (halted()) return;
      const InstalledFile& f = installed[unhashed[k]];
      CheckMeter::File check(meter, f.size);
      known[unhashed[k]] = reuser.installedDigest(f.path, f.size, check);
    });
    if (auto err = ctx_.err()) return Stop::fail(err);
    std::map<Digest, std::size_t> byDigest;
    for (std::size_t c = 0; c < installed.size(); ++c) {
      if (known[c]) byDigest.emplace(*known[c], c);
    }
    std::vector<std::pair<std::size_t, std::size_t>> moves;  // entry, installed file
    for (std::size_t i : files) {
      if (placed_[i]) continue;
      if (auto it = byDigest.find(index_.entries[i].sha256); it != byDigest.end()) moves.emplace_back(i, it->second);
    }
    toCheck = 0;
    for (const auto& move : moves) toCheck += index_.entries[move.first].size;
    meter.addToTotal(toCheck);
    parallelFor(moves.size(), hashWorkers(), [&](std::size_t k) {
      if (halted()) return;
      const auto [i, c] = moves[k];
      CheckMeter::File check(meter, index_.entries[i].size);
      placed_[i] = record(reuser.place(index_.entries[i], installed[c].path, check));
    });
    if (auto err = ctx_.err()) return Stop::fail(err);
    return halt.get();
  }

  // Whether the installed client is what `staging` holds: every non-empty file reused
  // from its own path (so its content was checked there), every entry of the same type
  // and mode, the same markers. Files the index does not name do not matter.
  bool installedAsStaged(const fs::path& staging) const {
    for (std::size_t i = 0; i < index_.entries.size(); ++i) {
      const IndexEntry& e = index_.entries[i];
      if (e.kind == IndexEntryKind::file && e.size > 0 && !inPlace_[i]) return false;
      struct stat have, want;
      if (::lstat((request_.installDir / e.path).c_str(), &have) != 0 ||
          ::lstat((staging / e.path).c_str(), &want) != 0) {
        return false;
      }
      if ((have.st_mode & S_IFMT) != (want.st_mode & S_IFMT) || (have.st_mode & 07777) != (want.st_mode & 07777) ||
          (S_ISREG(want.st_mode) && have.st_size != want.st_size)) {
        return false;
      }
    }
    for (std::string_view marker : {kVersionMarker, kExecutableMarker}) {
      auto have = base::readFile(request_.installDir / marker, 1 << 20);
      auto want = base::readFile(staging / marker, 1 << 20);
      if (have.has_value() != want.has_value() || (have && *have != *want)) return false;
    }
    return true;
  }

  const base::Context& ctx_;
  HttpClient& http_;
  const DeltaRequest& request_;
  EventSink events_;
  FileIndex index_;
  // The plan: the staging folder, held locked, with every reused file in place, and the
  // ranges left to fetch.
  base::UniqueFd stagingLock_;
  std::optional<base::ScopedTempPath> staging_;
  std::vector<Range> ranges_;
  DeltaSummary summary_;
  // Per entry; written by one worker each, read after they are joined.
  std::vector<char> placed_;
  std::vector<char> inPlace_;  // placed from the installed file at its own path
};


bool TooMuchChanged(const DeltaSummary& summary) {
  return summary.fetchBytes > summary.archiveBytes / 2;
}

DeltaSummary PlanFromRecord(const FileIndex& recorded, const FileIndex& index) {
  std::set<Digest> installed;
  for (const IndexEntry& e : recorded.entries) {
    if (e.kind == IndexEntryKind::file) installed.insert(e.sha256);
  }
  DeltaSummary summary;
  std::vector<std::size_t> fetch;
  for (std::size_t i = 0; i < index.entries.size(); ++i) {
    const IndexEntry& e = index.entries[i];
    if (e.kind != IndexEntryKind::file) continue;
    ++summary.files;
    // An empty file is made, never fetched.
    if (e.size > 0 && !installed.contains(e.sha256)) fetch.push_back(i);
  }
  (void)planFetch(index, fetch, summary);
  return summary;
}

base::Result<DeltaPlan> PlanDelta(const base::Context& ctx, HttpClient& http, const DeltaRequest& request) {
  auto run = std::make_shared<DeltaRun>(ctx, http, request);
  return run->plan(run);
}

base::Result<DeltaResult> BuildDelta(DeltaPlan plan) {
  if (!plan.run) return DeltaResult{.fallback = std::move(plan.fallback), .index = std::move(plan.index), .summary = plan.summary};
  return plan.run->build();
}

base::Result<DeltaResult> UpdateFromIndex(const base::Context& ctx, HttpClient& http, const DeltaRequest& request) {
  auto plan = PlanDelta(ctx, http, request);
  if (!plan) return base::fail(plan.error());
  return BuildDelta(std::move(*plan));
}

}  // namespace update
