#include "update/archive.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/files.h"
#include "base/mutex.h"
#include "base/quote.h"
#include "update/hashing.h"
#include "update/inflate.h"

namespace update {

namespace {

// Large enough that a write costs far less than inflating the data that fills it, and
// that the archive is read in few large pieces.
constexpr std::size_t kCopyBuffer = 256 * 1024;

// Deflated entries up to this size, packed and unpacked, are inflated in one piece:
// whole-buffer inflation and its checksum take about half the time of streaming
// through zlib. Larger ones stream, so a worker's memory stays bounded whatever the
// archive holds.
constexpr zip_uint64_t kWholeEntry = 1 << 20;

// DOS attribute bits.
constexpr zip_uint32_t kDosReadOnly = 0x01;
constexpr zip_uint32_t kDosFolder = 0x10;

enum class Kind { file, folder, symlink };

struct Entry {
  zip_uint64_t index = 0;
  std::string name;     // as stored
  std::string cleaned;  // relative to the destination
  Kind kind = Kind::file;
  mode_t perm = 0;  // nine permission bits, 0 when none are stored
  zip_uint64_t size = 0;
  zip_uint64_t packedSize = 0;
  zip_uint32_t crc = 0;
  zip_uint16_t method = ZIP_CM_STORE;
  bool encrypted = false;
};

base::Error zipError(zip_error_t* e) {
  if (zip_error_code_system(e) != 0 && zip_error_system_type(e) == ZIP_ET_SYS) {
    return base::Error::withCode(zip_error_strerror(e),
                                 std::error_code(zip_error_code_system(e), std::generic_category()));
  }
  // libzip checks the CRC-32 of what it reads itself (stored entries).
  return base::Error(zip_error_strerror(e),
                     zip_error_code_zip(e) == ZIP_ER_CRC ? base::ErrorCode::integrity : base::ErrorCode::unknown);
}

struct ZipCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

struct FileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipFilePtr = std::unique_ptr<zip_file_t, FileCloser>;

// Opens one reader on `fd` (taking it on success).
base::Result<ZipPtr> openReader(base::UniqueFd fd, int flags) {
  int code = 0;
  zip_t* za = zip_fdopen(fd.get(), flags, &code);
  if (za == nullptr) return base::fail(base::Error(zipErrorText(code)));
  fd.release();
  return ZipPtr(za);
}

// Descends from `root` through the first `count` elements of `parts`, creating missing
// folders with 0755. Never follows a link: an element that is one fails like a file.
base::Result<base::UniqueFd> openFolderAt(int root, const fs::path& rootPath,
                                          const std::vector<std::string_view>& parts, std::size_t count) {
  base::UniqueFd owned(::dup(root));
  if (!owned) return base::fail(base::pathError("open", rootPath, errno));
  std::string path = rootPath.string();
  for (std::size_t i = 0; i < count; ++i) {
    std::string part(parts[i]);
    path += '/';
    path += part;
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(owned.get(), part.c_str(), kFlags);
    if (fd < 0 && errno == ENOENT) {
      // Another worker may create the same folder at the same moment.
      if (::mkdirat(owned.get(), part.c_str(), 0755) != 0 && errno != EEXIST) {
        return base::fail(base::pathError("mkdir", path, errno));
      }
      fd = ::openat(owned.get(), part.c_str(), kFlags);
    }
    if (fd < 0) {
      int err = errno == ELOOP ? ENOTDIR : errno;
      return base::fail(base::pathError("mkdir", path, err));
    }
    owned = base::UniqueFd(fd);
  }
  return owned;
}

std::vector<std::string_view> splitSlash(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    parts.push_back(path.substr(pos, end - pos));
    pos = end + 1;
  }
  return parts;
}

// Reads an entry's name, type and permission bits from the central directory.
Entry describe(zip_t* za, zip_uint64_t index) {
  Entry e;
  e.index = index;
  const char* name = zip_get_name(za, index, ZIP_FL_ENC_RAW);
  e.name = name ? name : "";
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attr) == 0) {
    switch (opsys) {
      case ZIP_OPSYS_UNIX:
      case ZIP_OPSYS_OS_X: {
        mode_t mode = attr >> 16;
        if (S_ISLNK(mode)) e.kind = Kind::symlink;
        if (S_ISDIR(mode)) e.kind = Kind::folder;
        e.perm = mode & 0777;
        break;
      }
      case ZIP_OPSYS_DOS:
      case ZIP_OPSYS_WINDOWS_NTFS:
      case ZIP_OPSYS_VFAT:
        if (attr & kDosFolder) {
          e.kind = Kind::folder;
          e.perm = 0777;
        } else {
          e.perm = (attr & kDosReadOnly) ? 0444 : 0666;
        }
        break;
      default:
        break;
    }
  }
  if (e.name.ends_with('/') && e.kind != Kind::symlink) e.kind = Kind::folder;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za, index, 0, &st) == 0) {
    if (st.valid & ZIP_STAT_SIZE) e.size = st.size;
    if (st.valid & ZIP_STAT_COMP_SIZE) e.packedSize = st.comp_size;
    if (st.valid & ZIP_STAT_CRC) e.crc = st.crc;
    if (st.valid & ZIP_STAT_COMP_METHOD) e.method = st.comp_method;
    if (st.valid & ZIP_STAT_ENCRYPTION_METHOD) e.encrypted = st.encryption_method != ZIP_EM_NONE;
  }
  e.cleaned = cleanSlashPath(e.name);
  return e;
}

std::string methodName(zip_uint16_t method) {
  switch (method) {
    case ZIP_CM_STORE:
      return "stored";
    case ZIP_CM_DEFLATE:
      return "deflate";
    case ZIP_CM_IMPLODE:
      return "implode";
    case ZIP_CM_DEFLATE64:
      return "deflate64";
    case ZIP_CM_BZIP2:
      return "bzip2";
    case ZIP_CM_LZMA:
      return "lzma";
    case 93:
      return "zstd";
    case ZIP_CM_XZ:
      return "xz";
    case ZIP_CM_PPMD:
      return "ppmd";
    default:
      return fmt::format("Nr. {}", method);
  }
}

// The checks that need no content: where the entry would land, whether it is a link,
// and whether every launcher can unpack it. Stored and deflate are what every build
// of the reader decodes; a method that only some builds know would make a release
// install on one machine and fail on the next.
base::Error checkEntry(const Entry& e) {
  if (auto path = entryPath(e.name); !path) return path.error();
  if (e.kind == Kind::symlink) {
    return base::Error(fmt::format("symbolischer Link im ZIP ist nicht erlaubt: {}", base::quoteShort(e.name)));
  }
  if (e.kind != Kind::file) return {};
  if (e.encrypted) {
    return base::Error(fmt::format("ZIP-Eintrag {} öffnen: Eintrag ist verschlüsselt", base::quoteShort(e.name)));
  }
  if (e.method != ZIP_CM_STORE && e.method != ZIP_CM_DEFLATE) {
    return base::Error(fmt::format(
        "ZIP-Eintrag {} öffnen: Kompressionsmethode {} wird nicht unterstützt (unterstützt: stored und deflate)",
        base::quoteShort(e.name), methodName(e.method)));
  }
  return {};
}

// The entries of an open archive in central-directory order, up to the first that
// the checks refuse; that refusal is returned beside them.
std::pair<std::vector<Entry>, base::Error> checkedEntries(zip_t* za) {
  zip_int64_t count = zip_get_num_entries(za, 0);
  std::vector<Entry> entries;
  entries.reserve(static_cast<std::size_t>(std::max<zip_int64_t>(count, 0)));
  for (zip_int64_t i = 0; i < count; ++i) {
    Entry e = describe(za, static_cast<zip_uint64_t>(i));
    if (auto err = checkEntry(e)) return {std::move(entries), err};
    entries.push_back(std::move(e));
  }
  return {std::move(entries), {}};
}

// Creates or replaces a file without following a link at its place.
int createFile(int dirFd, const char* leaf, mode_t mode) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(dirFd, leaf, kFlags, mode);
  if (fd >= 0 || errno != EEXIST) return fd;
  // A later entry of the same name wins; unlinking also drops any link at that place.
  if (::unlinkat(dirFd, leaf, 0) != 0) return -1;
  return ::openat(dirFd, leaf, kFlags, mode);
}

// A worker's own buffers and inflater, allocated once and reused for every entry.
struct Scratch {
  Scratch() : packed(new char[kCopyBuffer]), plain(new char[kCopyBuffer]), inflater(libdeflate_alloc_decompressor()) {}
  ~Scratch() { libdeflate_free_decompressor(inflater); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  // Room for a whole entry (at most kWholeEntry), packed and unpacked.
  void reserveWhole() {
    if (whole) return;
    packed.reset(new char[kWholeEntry]);
    plain.reset(new char[kWholeEntry]);
    whole = true;
  }

  std::unique_ptr<char[]> packed;
  std::unique_ptr<char[]> plain;
  Sha256 sha;
  bool whole = false;  // the buffers hold kWholeEntry bytes, else kCopyBuffer
  libdeflate_decompressor* inflater;
  Inflater stream;  // for entries too large to inflate whole
};

// The permission bits a file entry is created with.
mode_t fileMode(const Entry& e) {
  return e.perm == 0 ? 0644 : e.perm;
}

bool inflatedWhole(const Entry& e) {
  return e.method == ZIP_CM_DEFLATE && e.size <= kWholeEntry && e.packedSize <= kWholeEntry;
}

base::Error tooLong(const Entry& e) {
  return base::Error(fmt::format("Eintrag ist länger als die angegebenen {} Bytes", e.size),
                     base::ErrorCode::integrity);
}

base::Error tooShort(const Entry& e, zip_uint64_t got) {
  return base::Error(fmt::format("Eintrag ist kürzer als angegeben: {} statt {} Bytes", got, e.size),
                     base::ErrorCode::integrity);
}

// The unpacked content on its way into the entry's file: the stated length is checked
// on every piece, so nothing beyond it is ever written, and the checksum at the end.
class EntrySink {
 public:
  // With `sha`, reset here, the content's digest is taken on the way as well: the bytes
  // are still in the cache, where reading the file back later would fetch them again.
  EntrySink(const Entry& e, int fd, const std::string& target, Sha256* sha)
      : e_(e), fd_(fd), target_(target), sha_(sha) {
    if (sha_ != nullptr) sha_->reset();
  }

  base::Error add(const char* data, std::size_t len) {
    if (len > e_.size - written_) return tooLong(e_);
    crc_ = libdeflate_crc32(crc_, data, len);
    if (sha_ != nullptr) sha_->add(data, len);
    if (auto err = base::writeAll(fd_, std::string_view(data, len), target_)) return err;
    written_ += len;
    if (written_ - handedOver_ >= static_cast<zip_uint64_t>(base::kWritebackStep)) handOver();
    return {};
  }

  base::Error finish() {
    if (written_ != e_.size) return tooShort(e_, written_);
    if (crc_ != e_.crc) return base::Error(zipErrorText(ZIP_ER_CRC), base::ErrorCode::integrity);
    // The installation is flushed as a whole before it goes live; started now, the disk
    // writes this file while the next ones are inflated and that flush has little left.
    if (written_ > handedOver_) handOver();
    return {};
  }

 private:
  void handOver() {
    base::startWriteback(fd_, static_cast<std::int64_t>(handedOver_), static_cast<std::int64_t>(written_));
    handedOver_ = written_;
  }

  const Entry& e_;
  const int fd_;
  const std::string& target_;
  Sha256* const sha_;
  zip_uint64_t written_ = 0;
  zip_uint64_t handedOver_ = 0;  // writeback started for the bytes before this offset
  std::uint32_t crc_ = 0;
};

// Reads up to `len` stored bytes of the entry; 0 at its end.
base::Result<std::size_t> readPacked(zip_file_t* in, char* into, std::size_t len) {
  const zip_int64_t n = zip_fread(in, into, len);
  if (n < 0) return base::fail(zipError(zip_file_get_error(in)));
  return static_cast<std::size_t>(n);
}

// A deflated entry of at most kWholeEntry bytes, inflated in one piece.
base::Error inflateWhole(zip_file_t* in, const Entry& e, Scratch& s, EntrySink& sink) {
  if (s.inflater == nullptr) return base::Error(zipErrorText(ZIP_ER_MEMORY));
  s.reserveWhole();
  std::size_t got = 0;
  while (got < e.packedSize) {
    auto n = readPacked(in, s.packed.get() + got, static_cast<std::size_t>(e.packedSize) - got);
    if (!n) return n.error();
    if (*n == 0) return base::Error(zipErrorText(ZIP_ER_EOF));
    got += *n;
  }
  std::size_t unpacked = 0;
  switch (libdeflate_deflate_decompress(s.inflater, s.packed.get(), got, s.plain.get(),
                                        static_cast<std::size_t>(e.size), &unpacked)) {
    case LIBDEFLATE_SUCCESS:
      break;
    case LIBDEFLATE_INSUFFICIENT_SPACE:
      return tooLong(e);
    default:
      return base::Error(zipErrorText(ZIP_ER_COMPRESSED_DATA));
  }
  if (auto err = sink.add(s.plain.get(), unpacked)) return err;
  return sink.finish();
}

// A larger deflated entry, streamed through zlib in pieces of kCopyBuffer.
base::Error inflateStreaming(zip_file_t* in, Scratch& s, EntrySink& sink) {
  if (!s.stream.reset()) return base::Error(zipErrorText(ZIP_ER_MEMORY));
  const std::span<char> out(s.plain.get(), kCopyBuffer);
  while (!s.stream.ended()) {
    auto n = readPacked(in, s.packed.get(), kCopyBuffer);
    if (!n) return n.error();
    if (*n == 0) return base::Error(zipErrorText(ZIP_ER_COMPRESSED_DATA));  // the stream never ended
    s.stream.feed({s.packed.get(), *n});
    for (std::string_view piece; !(piece = s.stream.next(out)).empty();) {
      if (auto err = sink.add(piece.data(), piece.size())) return err;
    }
    if (s.stream.damaged()) return base::Error(zipErrorText(ZIP_ER_COMPRESSED_DATA));
  }
  return sink.finish();
}

// A stored entry: its bytes as they are.
base::Error copyStored(zip_file_t* in, Scratch& s, EntrySink& sink) {
  for (;;) {
    auto n = readPacked(in, s.plain.get(), kCopyBuffer);
    if (!n) return n.error();
    if (*n == 0) return sink.finish();
    if (auto err = sink.add(s.plain.get(), *n)) return err;
  }
}

// Writes one checked entry below the destination. The entry's bytes are read as they
// are stored, in large pieces, and inflated and checked here rather than by the reader,
// which reads the archive in small pieces and inflates and checks more slowly.
// With `digest`, the file's SHA-256 lands there once it is written.
base::Error extractEntry(zip_t* za, const Entry& e, int rootFd, const std::string& destination, Scratch& scratch,
                         std::optional<Sha256Digest>* digest) {
  auto parts = splitSlash(e.cleaned);
  std::string target = destination == "/" ? "/" + e.cleaned : destination + "/" + e.cleaned;
  if (e.kind == Kind::folder) {
    auto dir = openFolderAt(rootFd, destination, parts, parts.size());
    return dir ? base::Error() : dir.error();
  }

  auto dir = openFolderAt(rootFd, destination, parts, parts.size() - 1);
  if (!dir)
    return base::Error::wrap(fmt::format("Verzeichnis für {} erstellen", base::quoteShort(e.name)), dir.error());

  ZipFilePtr in(zip_fopen_index(za, e.index, ZIP_FL_COMPRESSED));
  if (!in) {
    return base::Error::wrap(fmt::format("ZIP-Eintrag {} öffnen", base::quoteShort(e.name)),
                             zipError(zip_get_error(za)));
  }

  const mode_t mode = fileMode(e);
  std::string leaf(parts.back());
  base::UniqueFd out(createFile(dir->get(), leaf.c_str(), mode));
  if (!out) {
    return base::Error::wrap(fmt::format("ZIP-Eintrag {} erstellen", base::quoteShort(e.name)),
                             base::pathError("open", target, errno));
  }

  EntrySink sink(e, out.get(), target, digest != nullptr ? &scratch.sha : nullptr);
  base::Error err = e.method == ZIP_CM_STORE ? copyStored(in.get(), scratch, sink)
                    : inflatedWhole(e)       ? inflateWhole(in.get(), e, scratch, sink)
                                             : inflateStreaming(in.get(), scratch, sink);
  if (err) {
    (void)out.close(target);
    return base::Error::wrap(fmt::format("ZIP-Eintrag {} schreiben", base::quoteShort(e.name)), err);
  }
  if (auto closeErr = out.close(target)) {
    return base::Error::wrap(fmt::format("ZIP-Eintrag {} schließen", base::quoteShort(e.name)), closeErr);
  }
  if (digest != nullptr) {
    *digest = scratch.sha.finish();
    if (!*digest) return base::Error(fmt::format("SHA-256 von ZIP-Eintrag {} berechnen", base::quoteShort(e.name)));
  }
  return {};
}

// Whether two entries would write the same place, or a file where a folder must be. Such
// archives are unpacked strictly one entry after the other so the later entry wins.
bool entriesCollide(const std::vector<Entry>& entries) {
  std::unordered_set<std::string_view> files, folders;
  for (const auto& e : entries) {
    std::string_view c = e.cleaned;
    if (e.kind == Kind::folder) {
      folders.insert(c);
    } else if (!files.insert(c).second) {
      return true;
    }
    for (auto slash = c.rfind('/'); slash != std::string_view::npos; slash = c.rfind('/', slash - 1)) {
      folders.insert(c.substr(0, slash));
      if (slash == 0) break;
    }
  }
  for (auto f : files) {
    if (folders.contains(f)) return true;
  }
  return false;
}

}  // namespace

base::Result<std::string> entryPath(std::string_view name) {
  std::string c = cleanSlashPath(name);
  // A NUL ends the name for every system call: the entry would land on a shorter path.
  if (c == "." || c == ".." || c.starts_with('/') || c.starts_with("../") || c.find('\0') != std::string::npos) {
    return base::fail(
        base::Error(fmt::format("unsicherer ZIP-Pfad {}", base::quoteShort(name)), base::ErrorCode::unsafeInput));
  }
  std::size_t longest = 0;
  for (std::string_view part : splitSlash(c)) longest = std::max(longest, part.size());
  if (c.size() > kMaxEntryPath || longest > kMaxEntryElement) {
    return base::fail(base::Error(fmt::format("ZIP-Pfad zu lang: {} ({} Bytes, höchstens {}; ein Teil höchstens {})",
                                              base::quoteShort(name), c.size(), kMaxEntryPath, kMaxEntryElement),
                                  base::ErrorCode::unsafeInput));
  }
  return c;
}

namespace {

// Opens the archive the way extraction does; `st` receives what was opened.
base::Result<ZipPtr> openArchive(const fs::path& archive, struct stat& st) {
  base::UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::fail(base::Error::wrap("ZIP öffnen", base::pathError("open", archive, errno)));
  if (::fstat(fd.get(), &st) != 0) {
    return base::fail(base::Error::wrap("ZIP öffnen", base::pathError("stat", archive, errno)));
  }
  // Without the consistency check: it refuses duplicate names, where the later entry must
  // win, and archives that other tools write validly. Sizes and places come from the
  // central directory alone, and the reader checks each entry's length and checksum
  // when its content ends.
  auto za = openReader(std::move(fd), ZIP_RDONLY);
  if (!za) return base::fail(base::Error::wrap("ZIP öffnen", za.error()));
  return za;
}

}  // namespace

base::Error CheckZIP(const fs::path& archive) {
  struct stat st;
  auto za = openArchive(archive, st);
  if (!za) return za.error();
  return checkedEntries(za->get()).second;
}

base::Result<std::vector<ZipEntryInfo>> ListZIP(const fs::path& archive) {
  struct stat st;
  auto za = openArchive(archive, st);
  if (!za) return base::fail(za.error());
  auto [entries, refused] = checkedEntries(za->get());
  if (refused) return base::fail(refused);
  std::vector<ZipEntryInfo> out;
  out.reserve(entries.size());
  for (auto& e : entries) {
    const bool folder = e.kind == Kind::folder;
    // Folders as openFolderAt creates them.
    const std::uint32_t mode = folder ? 0755 : fileMode(e);
    out.push_back({.name = std::move(e.name),
                   .path = std::move(e.cleaned),
                   .folder = folder,
                   .mode = mode,
                   .size = e.size,
                   .packedSize = e.packedSize,
                   .crc = e.crc,
                   .method = e.method});
  }
  return out;
}

base::Error ExtractZIP(const fs::path& archive, const fs::path& destination, unsigned workers) {
  return ExtractZIP(base::Context::background(), archive, destination, workers);
}

base::Error ExtractZIP(const base::Context& ctx, const fs::path& archive, const fs::path& destination, unsigned workers,
                       std::vector<ExtractedFile>* files) {
  struct stat archiveStat;
  auto main = openArchive(archive, archiveStat);
  if (!main) return main.error();

  auto absolute = base::absolutePath(destination);
  if (!absolute) return base::Error::wrap("Zielpfad bestimmen", absolute.error());
  const std::string& dest = *absolute;

  if (auto err = base::makeFolders(dest)) return base::Error::wrap("Zielverzeichnis erstellen", err);
  base::UniqueFd rootFd(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!rootFd) return base::Error::wrap("Zielverzeichnis erstellen", base::pathError("open", dest, errno));

  // Everything that needs no content is checked first, in order; the entries before the
  // first refused one are then unpacked, possibly in parallel, and the earliest error wins.
  auto [entries, refused] = checkedEntries(main->get());

  bool ordered = entriesCollide(entries);
  std::vector<std::size_t> order(entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (!ordered) {
    // Largest first keeps the workers busy to the end.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return entries[a].size > entries[b].size; });
  }

  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  std::size_t fileCount =
      std::count_if(entries.begin(), entries.end(), [](const Entry& e) { return e.kind == Kind::file; });
  if (ordered) workers = 1;
  workers = static_cast<unsigned>(std::clamp<std::size_t>(fileCount, 1, workers));

  // Each worker needs a reader of its own: a reader keeps a read position and is not
  // safe to share. All of them must see the very same file.
  std::vector<ZipPtr> readers;
  readers.push_back(std::move(*main));
  for (unsigned w = 1; w < workers; ++w) {
    base::UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_dev != archiveStat.st_dev || st.st_ino != archiveStat.st_ino) {
      break;  // fewer workers then; the first reader suffices
    }
    auto reader = openReader(std::move(fd), ZIP_RDONLY);
    if (!reader) break;
    readers.push_back(std::move(*reader));
  }

  // One slot per entry, each written by the one worker that unpacks it.
  std::vector<std::optional<Sha256Digest>> digests(files != nullptr ? entries.size() : 0);
  std::atomic<std::size_t> next{0};
  // Entries after the earliest failure so far are skipped; all before it still run.
  std::atomic<std::size_t> failedAt{entries.size()};
  // The failure of the earliest entry that failed.
  struct Failure {
    base::Mutex mu;
    base::Error err GUARDED_BY(mu);
  } failure;
  auto work = [&](zip_t* za) {
    Scratch scratch;
    for (std::size_t slot; (slot = next.fetch_add(1)) < order.size();) {
      std::size_t i = order[slot];
      if (i > failedAt.load()) continue;
      // Looked at between entries: a cancelled run stops unpacking within one entry.
      if (ctx.done()) {
        next.store(order.size());
        return;
      }
      if (auto err =
              extractEntry(za, entries[i], rootFd.get(), dest, scratch, files != nullptr ? &digests[i] : nullptr)) {
        base::MutexLock lock(failure.mu);
        if (i < failedAt.load()) {
          failedAt.store(i);
          failure.err = err;
        }
      }
    }
  };
  {
    std::vector<std::jthread> threads;
    for (std::size_t w = 1; w < readers.size(); ++w) threads.emplace_back(work, readers[w].get());
    work(readers[0].get());
  }
  if (auto err = ctx.err()) return err;
  {
    base::MutexLock lock(failure.mu);
    if (failure.err) return failure.err;
  }
  if (refused) return refused;
  if (files != nullptr) {
    files->clear();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].kind != Kind::file) continue;
      files->push_back({.path = entries[i].cleaned, .size = entries[i].size, .sha256 = digests[i].value()});
    }
  }
  return {};
}

base::Result<std::uint64_t> UnpackedSize(const fs::path& archive, std::uint64_t blockSize) {
  if (blockSize == 0) blockSize = 1;
  base::UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::fail(base::Error::wrap("ZIP öffnen", base::pathError("open", archive, errno)));
  auto za = openReader(std::move(fd), ZIP_RDONLY);
  if (!za) return base::fail(base::Error::wrap("ZIP öffnen", za.error()));
  std::uint64_t total = 0;
  const zip_int64_t count = zip_get_num_entries(za->get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const Entry e = describe(za->get(), static_cast<zip_uint64_t>(i));
    const std::uint64_t blocks = e.kind == Kind::folder ? 1 : (e.size + blockSize - 1) / blockSize;
    // Stated sizes are the archive's word; a sum that overflows is simply too much.
    if (blocks > (UINT64_MAX - total) / blockSize) return UINT64_MAX;
    total += blocks * blockSize;
  }
  return total;
}

std::string zipErrorText(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  std::string text = zip_error_strerror(&e);
  zip_error_fini(&e);
  return text;
}

}  // namespace update
