// The file index: built from an archive's own bytes, and its text form.
#include "update/file_index.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "base/files.h"
#include "base/quote.h"
#include "base/text.h"
#include "update/archive.h"
#include "update/inflate.h"
#include "update/json_error.h"
#include "update/markers.h"

namespace update {

namespace {

using Json = nlohmann::json;

// An index nests three levels (document, entry list, entry); anything deeper is refused
// while it is read, so a hostile index cannot drive the reader's stack.
constexpr int kMaxDepth = 8;

// Offsets and sizes stay within what a file offset can hold, so sums of two never wrap.
constexpr std::uint64_t kMaxNumber = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Keeps only the permission bits as four octal digits, e.g. 0100755 becomes "0755", the exact form
// readEntry accepts.
std::string modeText(std::uint32_t mode) {
  return fmt::format("{:04o}", mode & 07777);
}

std::string_view kindName(IndexEntryKind kind) {
  // Anything not a folder is written as "file"; readEntry maps both names back.
  return kind == IndexEntryKind::folder ? "folder" : "file";
}

std::string_view methodName(std::uint16_t method) {
  // Only deflate gets its own name; every other method value is written as "stored".
  return method == kMethodDeflate ? "deflate" : "stored";
}

// A JSON string; paths are UTF-8 (the builder refuses others), so nothing is replaced.
std::string jsonString(std::string_view text) {
  return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

base::Error indexError(std::string_view text) {
  return base::Error(fmt::format("Dateiindex: {}", text));
}

// Reads one object's members by exact name; a missing required member or a wrong type
// is an error naming `where`.
class Members {
 public:
  // Holds a reference to `obj`, so the JSON document must outlive this reader.
  Members(const Json& obj, std::string where) : obj_(obj), where_(std::move(where)) {}

  const std::string& where() const { return where_; }

  base::Error fail(std::string_view what) const { return indexError(fmt::format("{}: {}", where_, what)); }

  base::Result<const Json*> get(const char* name) const {
    auto it = obj_.find(name);
    // A member set to null counts as missing.
    if (it == obj_.end() || it->is_null()) return base::fail(fail(fmt::format("\"{}\" fehlt", name)));
    return &*it;
  }

  base::Result<std::string> text(const char* name) const {
    auto v = get(name);
    if (!v) return base::fail(v.error());
    if (!(*v)->is_string()) return base::fail(fail(fmt::format("\"{}\" ist kein Text", name)));
    return (*v)->get<std::string>();
  }

  base::Result<std::uint64_t> number(const char* name) const {
    auto v = get(name);
    if (!v) return base::fail(v.error());
    const Json& j = **v;
    // JSON integers only: unsigned or non-negative signed pass, while -1 and 1.0 are refused.
    if (j.is_number_unsigned() || (j.is_number_integer() && j.get<std::int64_t>() >= 0)) {
      const auto n = j.get<std::uint64_t>();
      // E.g. 2^63 is over the limit and refused, so later sums of two such values fit in 64 bits.
      if (n > kMaxNumber) return base::fail(fail(fmt::format("\"{}\" ist zu groß", name)));
      return n;
    }
    return base::fail(fail(fmt::format("\"{}\" ist keine Ganzzahl ab 0", name)));
  }

  base::Error digest(const char* name, Sha256Digest& out) const {
    auto t = text(name);
    if (!t) return t.error();
    if (!base::decodeHex(*t, out)) {
      return fail(fmt::format("\"{}\" ist keine SHA-256-Prüfsumme aus 64 Hexadezimalziffern", name));
    }
    return {};
  }

 private:
  const Json& obj_;
  std::string where_;
};

base::Result<const Json*> objectAt(const Json& doc, const char* name, std::string_view where) {
  auto it = doc.find(name);
  if (it == doc.end() || !it->is_object()) {
    return base::fail(indexError(fmt::format("{} fehlt oder ist kein Objekt", where)));
  }
  return &*it;
}

base::Error readEntry(const Json& v, std::size_t number, IndexEntry& e) {
  if (!v.is_object()) return indexError(fmt::format("Eintrag Nr. {} ist kein Objekt", number));
  // The entry is named by its number until its path is known, then by its path in every later
  // error.
  auto path = Members(v, fmt::format("Eintrag Nr. {}", number)).text("path");
  if (!path) return path.error();
  e.path = std::move(*path);
  Members m(v, fmt::format("Eintrag {}", base::quoteShort(e.path)));
  // The path must be what extraction would make of it already, so that the index and
  // the archive can never place an entry in two different spots.
  auto cleaned = entryPath(e.path);
  // A path that entryPath refuses or would change is refused, so the index can only name places
  // extraction would produce.
  if (!cleaned || *cleaned != e.path) return m.fail("Pfad ist nicht in bereinigter, sicherer Form");
  // Marker names of the launcher are kept out, so an index can never place an archive file over
  // one.
  if (IsLauncherMarker(e.path)) return m.fail("Pfad ist dem Launcher vorbehalten");

  auto kind = m.text("kind");
  if (!kind) return kind.error();
  if (*kind == "file") {
    e.kind = IndexEntryKind::file;
  } else if (*kind == "folder") {
    e.kind = IndexEntryKind::folder;
  } else {
    return m.fail(fmt::format("unbekannte Art {}", base::quoteShort(*kind)));
  }

  auto mode = m.text("mode");
  if (!mode) return mode.error();
  // Exactly four characters with a leading zero, all octal: "0755" passes, while "755", "1755" and
  // "0758" fail, so special bits never come from an index.
  const bool octal =
      mode->size() == 4 && (*mode)[0] == '0' && std::ranges::all_of(*mode, [](char c) { return c >= '0' && c <= '7'; });
  if (!octal) return m.fail(fmt::format("Modus {} ist nicht vierstellig oktal bis 0777", base::quoteShort(*mode)));
  // Parsing cannot fail here, since every character was checked to be octal.
  e.mode = static_cast<std::uint32_t>(std::stoul(*mode, nullptr, 8));
  // A folder keeps only path, kind and mode; its size, hashes and offsets stay at their defaults.
  if (e.kind == IndexEntryKind::folder) return {};

  auto size = m.number("size");
  if (!size) return size.error();
  e.size = *size;
  if (auto err = m.digest("sha256", e.sha256)) return err;
  auto crc = m.text("crc32");
  if (!crc) return crc.error();
  std::array<unsigned char, 4> crcBytes{};
  if (!base::decodeHex(*crc, crcBytes)) {
    return m.fail("\"crc32\" ist keine CRC-32 aus 8 Hexadezimalziffern");
  }
  // The eight hex digits are read most significant first, e.g. "0000abcd" gives 0xabcd, the same
  // order formatFileIndex writes with {:08x}.
  e.crc32 = std::uint32_t{crcBytes[0]} << 24 | std::uint32_t{crcBytes[1]} << 16 | std::uint32_t{crcBytes[2]} << 8 |
            std::uint32_t{crcBytes[3]};
  auto method = m.text("method");
  if (!method) return method.error();
  if (*method == "stored") {
    e.method = kMethodStored;
  } else if (*method == "deflate") {
    e.method = kMethodDeflate;
  } else {
    return m.fail(fmt::format("unbekannte Kompressionsmethode {}", base::quoteShort(*method)));
  }
  // The three offsets and sizes share one reading rule, so they are read in one loop over name and
  // target.
  for (auto [name, out] : {std::pair{"compressedSize", &e.compressedSize}, std::pair{"headerOffset", &e.headerOffset},
                           std::pair{"dataOffset", &e.dataOffset}}) {
    auto n = m.number(name);
    if (!n) return n.error();
    *out = *n;
  }
  // Stored data is the file itself, so both sizes must match.
  if (e.method == kMethodStored && e.compressedSize != e.size) {
    return m.fail(fmt::format("gespeichert, aber gepackte Größe {} statt {} Bytes", e.compressedSize, e.size));
  }
  return {};
}

// Where the archive must hold an entry's header and data; only files have them.
base::Error checkPlace(const IndexEntry& e, std::uint64_t archiveSize) {
  auto fail = [&](std::string_view what) {
    return indexError(fmt::format("Eintrag {}: {}", base::quoteShort(e.path), what));
  };
  // A local header takes at least 30 bytes, so data must begin at least 30 bytes after the header:
  // header 100 needs data at 130 or later. Writing it as dataOffset - 30 after the first test
  // keeps the subtraction from wrapping.
  if (e.dataOffset < 30 || e.headerOffset > e.dataOffset - 30) {
    return fail(
        fmt::format("Daten bei Byte {} liegen nicht hinter dem Kopf bei Byte {}", e.dataOffset, e.headerOffset));
  }
  // Compares with archiveSize - dataOffset so the sum never wraps: in a 1000-byte archive, data at
  // 990 with 20 bytes fails (20 > 10).
  if (e.dataOffset > archiveSize || e.compressedSize > archiveSize - e.dataOffset) {
    return fail(fmt::format("Daten bei Byte {} mit {} Bytes reichen über das Archiv von {} Bytes hinaus", e.dataOffset,
                            e.compressedSize, archiveSize));
  }
  return {};
}

// No path twice, and no entry below a file: such an index would unpack into a tree that
// cannot exist.
base::Error checkTree(const std::vector<IndexEntry>& entries) {
  // Views into `entries`, which stays unchanged while this runs.
  std::unordered_set<std::string_view> files;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Only neighbours are compared, which finds every duplicate because the caller sorts by path
    // first.
    if (i > 0 && entries[i].path == entries[i - 1].path) {
      return indexError(fmt::format("Eintrag {} kommt mehrfach vor", base::quoteShort(entries[i].path)));
    }
    if (entries[i].kind == IndexEntryKind::file) files.insert(entries[i].path);
  }
  for (const auto& e : entries) {
    std::string_view p = e.path;
    // Walks every proper parent from the longest: "a/b/c" checks "a/b", then "a". slash > 0 stops
    // before an empty prefix.
    for (auto slash = p.rfind('/'); slash != std::string_view::npos && slash > 0; slash = p.rfind('/', slash - 1)) {
      if (files.contains(p.substr(0, slash))) {
        return indexError(fmt::format("Eintrag {} liegt unter der Datei {}", base::quoteShort(e.path),
                                      base::quoteShort(p.substr(0, slash))));
      }
    }
  }
  return {};
}

// ---- Reading the archive's own bytes ----

// Pieces in which the archive and its entries are read and inflated.
constexpr std::size_t kReadPiece = 256 * 1024;

// Record signatures and fixed sizes of the ZIP format.
constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kEnd64Sig = 0x06064b50;
constexpr std::uint32_t kEnd64LocatorSig = 0x07064b50;
constexpr std::uint32_t kDescriptorSig = 0x08074b50;
constexpr std::size_t kLocalFixed = 30;
constexpr std::size_t kCentralFixed = 46;
constexpr std::size_t kEndFixed = 22;
constexpr std::size_t kEnd64LocatorSize = 20;
constexpr std::size_t kEnd64Fixed = 56;
constexpr std::uint16_t kZip64Extra = 0x0001;
constexpr std::uint16_t kFlagDescriptor = 1 << 3;
constexpr std::uint32_t kMax32 = 0xffffffff;
constexpr std::uint16_t kMax16 = 0xffff;

std::uint64_t le(std::string_view b, std::size_t at, std::size_t width) {
  std::uint64_t v = 0;
  // Assembles little-endian from the top byte down, e.g. bytes 50 4b 03 04 give 0x04034b50.
  for (std::size_t i = width; i-- > 0;) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}
std::uint16_t le16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(le(b, at, 2));
}
std::uint32_t le32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(le(b, at, 4));
}
std::uint64_t le64(std::string_view b, std::size_t at) {
  return le(b, at, 8);
}

// The archive file, read at given offsets.
class ArchiveFile {
 public:
  ArchiveFile(base::UniqueFd fd, std::filesystem::path path, std::uint64_t size)
      : fd_(std::move(fd)), path_(std::move(path)), size_(size) {}

  std::uint64_t size() const { return size_; }
  int fd() const { return fd_.get(); }

  // Exactly `len` bytes at `offset`; past the end is an error.
  base::Result<std::string> read(std::uint64_t offset, std::uint64_t len) const {
    // Compares `len` with size_ - offset so the check cannot wrap for huge values.
    if (offset > size_ || len > size_ - offset) {
      return base::fail(base::Error(fmt::format("Archiv endet vor Byte {}", offset + len)));
    }
    std::string out(static_cast<std::size_t>(len), '\0');
    if (auto err = readInto(offset, out.data(), out.size())) return base::fail(err);
    return out;
  }

  base::Error readInto(std::uint64_t offset, char* into, std::size_t len) const {
    while (len > 0) {
      // pread reads at an absolute offset without a shared file position; short reads continue,
      // and EINTR retries.
      const ssize_t n = ::pread(fd_.get(), into, len, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::pathError("read", path_, errno);
      // Zero bytes means the file ends before the size fstat gave, e.g. it shrank after opening.
      if (n == 0) return base::Error(fmt::format("Archiv endet vor Byte {}", offset + len));
      into += n;
      len -= static_cast<std::size_t>(n);
      offset += static_cast<std::uint64_t>(n);
    }
    return {};
  }

 private:
  base::UniqueFd fd_;
  std::filesystem::path path_;
  std::uint64_t size_;
};

base::Result<Sha256Digest> finished(base::Sha256& sha) {
  auto digest = sha.finish();
  if (!digest) return base::fail(base::Error("SHA-256 berechnen fehlgeschlagen"));
  return *digest;
}

// Where the central directory lies, from the end record (and its ZIP64 form).
struct Directory {
  std::uint64_t count = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

base::Result<Directory> findDirectory(const ArchiveFile& f) {
  // The end record is 22 bytes plus a comment of at most 65535 bytes, so it lies within the last
  // 65557 bytes; a smaller archive is read whole.
  const std::uint64_t tailLen = std::min<std::uint64_t>(f.size(), kEndFixed + kMax16);
  auto tail = f.read(f.size() - tailLen, tailLen);
  if (!tail) return base::fail(tail.error());
  // The last end record whose comment reaches exactly to the end, as writers place it.
  std::size_t at = std::string::npos;
  // Scans backward from the last spot where a 22-byte record fits. E.g. in a 100-byte tail a
  // record with a 10-byte comment matches at 68 (68 + 22 + 10 = 100).
  for (std::size_t i = tail->size() >= kEndFixed ? tail->size() - kEndFixed + 1 : 0; i-- > 0;) {
    if (le32(*tail, i) == kEndSig && i + kEndFixed + le16(*tail, i + 20) == tail->size()) {
      at = i;
      break;
    }
  }
  if (at == std::string::npos) return base::fail(base::Error("kein Ende des Zentralverzeichnisses gefunden"));
  // End-record fields: total entries at 10, directory size at 12, directory offset at 16.
  Directory d{le16(*tail, at + 10), le32(*tail, at + 16), le32(*tail, at + 12)};
  const std::uint64_t endAt = f.size() - tailLen + at;
  // The ZIP64 locator would sit in the 20 bytes right before the end record; without room or
  // without its signature, the 32-bit values stand.
  if (endAt < kEnd64LocatorSize) return d;
  auto locator = f.read(endAt - kEnd64LocatorSize, kEnd64LocatorSize);
  if (!locator) return base::fail(locator.error());
  if (le32(*locator, 0) != kEnd64LocatorSig) return d;
  // The locator gives the ZIP64 end record's position at 8; that record holds count at 32, size at
  // 40 and offset at 48.
  auto end64 = f.read(le64(*locator, 8), kEnd64Fixed);
  if (!end64 || le32(*end64, 0) != kEnd64Sig)
    return base::fail(base::Error("ZIP64-Ende des Zentralverzeichnisses fehlt"));
  return Directory{le64(*end64, 32), le64(*end64, 48), le64(*end64, 40)};
}

// Replaces the 32-bit fields that are set to their maximum with the values of the ZIP64
// extra field, which come in the format's fixed order and hold only those fields; with
// `everySlot`, a slot for every field (a local header's extra field holds both sizes
// once either is too large).
base::Error applyZip64(std::string_view extra, std::initializer_list<std::uint64_t*> fields, bool everySlot) {
  // No field is at 0xffffffff, so there is nothing to replace and the extra field is not needed.
  if (std::ranges::none_of(fields, [](const std::uint64_t* f) { return *f == kMax32; })) return {};
  // Extra data is a run of records of id, length and body; a record claiming more than remains
  // ends the walk and counts as missing.
  for (std::size_t at = 0; at + 4 <= extra.size();) {
    const std::uint16_t id = le16(extra, at);
    const std::size_t len = le16(extra, at + 2);
    if (at + 4 + len > extra.size()) break;
    if (id == kZip64Extra) {
      // Slots for every field only when the record is long enough for all; otherwise only
      // saturated fields consume 8 bytes each. E.g. a local header with size saturated and packed
      // size not: with slots, size comes from the first 8 bytes and the second slot is skipped.
      const bool slots = everySlot && len >= 8 * fields.size();
      std::size_t pos = at + 4;
      for (auto* f : fields) {
        if (*f != kMax32 && !slots) continue;
        if (pos + 8 > at + 4 + len) return base::Error("ZIP64-Zusatzfeld ist zu kurz");
        if (*f == kMax32) *f = le64(extra, pos);
        pos += 8;
      }
      return {};
    }
    at += 4 + len;
  }
  return base::Error("ZIP64-Zusatzfeld fehlt");
}

// What the central directory says about one entry, as read from its bytes.
struct Stated {
  std::string name;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t packedSize = 0;
  std::uint64_t size = 0;
  std::uint64_t headerOffset = 0;
};

base::Result<std::vector<Stated>> readDirectory(const ArchiveFile& f, const Directory& d) {
  auto bytes = f.read(d.offset, d.size);
  if (!bytes) return base::fail(base::Error::wrap("Zentralverzeichnis lesen", bytes.error()));
  std::string_view b = *bytes;
  std::vector<Stated> out;
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < d.count; ++i) {
    // The fixed 46-byte part and signature must fit inside the bytes the end record announced;
    // records are read strictly one after another.
    if (at + kCentralFixed > b.size() || le32(b, at) != kCentralSig) {
      return base::fail(base::Error(fmt::format("Zentralverzeichnis: Eintrag Nr. {} ist beschädigt", i + 1)));
    }
    // Name, extra and comment lengths of the central record; all three must fit before the entry
    // is used.
    const std::size_t nameLen = le16(b, at + 28), extraLen = le16(b, at + 30), commentLen = le16(b, at + 32);
    if (at + kCentralFixed + nameLen + extraLen + commentLen > b.size()) {
      return base::fail(base::Error(fmt::format("Zentralverzeichnis: Eintrag Nr. {} ist beschädigt", i + 1)));
    }
    Stated s;
    s.name.assign(b.substr(at + kCentralFixed, nameLen));
    s.flags = le16(b, at + 8);
    s.method = le16(b, at + 10);
    s.crc = le32(b, at + 16);
    // Central fields: packed size at 20, size at 24, local header offset at 42.
    s.packedSize = le32(b, at + 20);
    s.size = le32(b, at + 24);
    s.headerOffset = le32(b, at + 42);
    // Passed in the format's ZIP64 order: size, packed size, header offset.
    if (auto err = applyZip64(b.substr(at + kCentralFixed + nameLen, extraLen),
                              {&s.size, &s.packedSize, &s.headerOffset}, false)) {
      return base::fail(base::Error::wrap(fmt::format("ZIP-Eintrag {}", base::quoteShort(s.name)), err));
    }
    out.push_back(std::move(s));
    at += kCentralFixed + nameLen + extraLen + commentLen;
  }
  return out;
}

base::Error entryError(std::string_view name, std::string_view what, base::ErrorCode code = base::ErrorCode::unknown) {
  return base::Error(fmt::format("ZIP-Eintrag {}: {}", base::quoteShort(name), what), code);
}

// Reads the entry's local header and returns where its data begins. The local header
// must agree with the central directory, since the index's offsets are only good for
// an archive that every reader reads the same way.
base::Result<std::uint64_t> readLocalHeader(const ArchiveFile& f, const Stated& s) {
  auto head = f.read(s.headerOffset, kLocalFixed);
  if (!head || le32(*head, 0) != kLocalSig) {
    return base::fail(entryError(s.name, fmt::format("kein lokaler Kopf bei Byte {}", s.headerOffset)));
  }
  const std::size_t nameLen = le16(*head, 26), extraLen = le16(*head, 28);
  auto rest = f.read(s.headerOffset + kLocalFixed, nameLen + extraLen);
  if (!rest) return base::fail(entryError(s.name, "lokaler Kopf reicht über das Archiv hinaus"));
  // The local name must equal the central name byte for byte.
  if (std::string_view(*rest).substr(0, nameLen) != s.name) {
    return base::fail(entryError(s.name, fmt::format("lokaler Kopf nennt den Namen {}",
                                                     base::quoteShort(std::string_view(*rest).substr(0, nameLen)))));
  }
  if (le16(*head, 8) != s.method) {
    return base::fail(entryError(s.name, "Kompressionsmethode im lokalen Kopf weicht vom Zentralverzeichnis ab"));
  }
  const std::uint16_t flags = le16(*head, 6);
  const std::uint32_t crc = le32(*head, 14);
  // Local fields: CRC at 14, packed size at 18, size at 22.
  std::uint64_t packed = le32(*head, 18), size = le32(*head, 22);
  // With a data descriptor, a writer that streams leaves the fields it does not know
  // yet at zero in the local header and writes them after the data instead.
  const bool described = (flags & kFlagDescriptor) != 0;
  if (auto err = applyZip64(std::string_view(*rest).substr(nameLen), {&size, &packed}, true)) {
    return base::fail(entryError(s.name, err.text()));
  }
  // A field of the local header may differ from the central directory only when the descriptor
  // flag is set and the field is zero; e.g. local size 0 with the flag is accepted, local size 5
  // against central 6 is not.
  if ((size != s.size && !(described && size == 0)) || (packed != s.packedSize && !(described && packed == 0))) {
    return base::fail(entryError(
        s.name, fmt::format("lokaler Kopf nennt {} Bytes ({} gepackt), das Zentralverzeichnis {} Bytes ({} gepackt)",
                            size, packed, s.size, s.packedSize)));
  }
  if (crc != s.crc && !(described && crc == 0)) {
    return base::fail(entryError(s.name, "CRC-32 im lokalen Kopf weicht vom Zentralverzeichnis ab"));
  }
  // Data follows the local header's own name and extra field, whose lengths may differ from the
  // central record's.
  const std::uint64_t dataOffset = s.headerOffset + kLocalFixed + nameLen + extraLen;
  if (dataOffset > f.size() || s.packedSize > f.size() - dataOffset) {
    return base::fail(entryError(s.name, "Daten reichen über das Archiv hinaus"));
  }
  // Without a descriptor flag nothing follows the data that needs checking.
  if ((flags & kFlagDescriptor) == 0) return dataOffset;

  // The data descriptor: an optional signature, the CRC-32, then both sizes in 4 or 8
  // bytes each.
  const std::uint64_t descAt = dataOffset + s.packedSize;
  // At most 24 bytes: a 4-byte signature, a 4-byte CRC and two 8-byte sizes; fewer near the
  // archive's end.
  auto desc = f.read(descAt, std::min<std::uint64_t>(24, f.size() - descAt));
  if (!desc) return base::fail(entryError(s.name, desc.error().text()));
  std::string_view d = *desc;
  if (d.size() >= 4 && le32(d, 0) == kDescriptorSig) d.remove_prefix(4);
  // Nothing says whether the sizes have 4 or 8 bytes, so either layout is accepted if it matches
  // the directory.
  const bool matches32 = d.size() >= 12 && le32(d, 0) == s.crc && le32(d, 4) == s.packedSize && le32(d, 8) == s.size;
  const bool matches64 = d.size() >= 20 && le32(d, 0) == s.crc && le64(d, 4) == s.packedSize && le64(d, 12) == s.size;
  if (!matches32 && !matches64) {
    return base::fail(entryError(s.name, "Datenbeschreibung hinter den Daten weicht vom Zentralverzeichnis ab"));
  }
  return dataOffset;
}

// Unpacks one file entry from its data in the archive, piece by piece, for its SHA-256;
// length and CRC-32 must be as stated.
base::Error hashEntry(const ArchiveFile& f, IndexEntry& e, std::string_view name, char* packed, char* plain) {
  base::Sha256 sha;
  std::uint32_t crc = 0;
  std::uint64_t written = 0;
  auto take = [&](const char* data, std::size_t len) -> base::Error {
    // Excess output is refused before it is hashed, so `written` never passes e.size and the
    // subtraction cannot wrap.
    if (len > e.size - written) {
      return entryError(name, fmt::format("länger als die angegebenen {} Bytes", e.size), base::ErrorCode::integrity);
    }
    sha.add(data, len);
    crc = static_cast<std::uint32_t>(::crc32_z(crc, reinterpret_cast<const Bytef*>(data), len));
    written += len;
    return {};
  };

  std::uint64_t offset = e.dataOffset;
  // readLocalHeader has already checked that dataOffset + compressedSize lies within the archive.
  const std::uint64_t end = e.dataOffset + e.compressedSize;
  if (e.method == kMethodStored) {
    while (offset < end) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kReadPiece, end - offset));
      if (auto err = f.readInto(offset, plain, n)) return err;
      if (auto err = take(plain, n)) return err;
      offset += n;
    }
  } else {
    Inflater inflater;
    if (!inflater.reset()) return base::Error("zlib: kein Speicher");
    while (!inflater.ended()) {
      // The packed bytes are used up before the deflate stream ended.
      if (offset == end) return entryError(name, "gepackte Daten enden vorzeitig");
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kReadPiece, end - offset));
      if (auto err = f.readInto(offset, packed, n)) return err;
      offset += n;
      inflater.feed({packed, n});
      // Drains all output the current input allows, one buffer at a time, until the inflater
      // returns nothing.
      for (std::string_view piece; !(piece = inflater.next({plain, kReadPiece})).empty();) {
        if (auto err = take(piece.data(), piece.size())) return err;
      }
      if (inflater.damaged()) return entryError(name, "gepackte Daten sind ungültig");
    }
  }
  // The integrity code sets content mismatches apart from read and format errors.
  if (written != e.size)
    return entryError(name, fmt::format("kürzer als angegeben: {} statt {} Bytes", written, e.size),
                      base::ErrorCode::integrity);
  if (crc != e.crc32) {
    return entryError(name, fmt::format("CRC-32 {:08x} statt {:08x}", crc, e.crc32), base::ErrorCode::integrity);
  }
  auto digest = finished(sha);
  if (!digest) return digest.error();
  e.sha256 = *digest;
  return {};
}

base::Result<Sha256Digest> hashArchive(const ArchiveFile& f, char* buf) {
  base::Sha256 sha;
  for (std::uint64_t offset = 0; offset < f.size();) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kReadPiece, f.size() - offset));
    if (auto err = f.readInto(offset, buf, n)) return base::fail(err);
    sha.add(buf, n);
    offset += n;
  }
  return finished(sha);
}

// A path the index can hold: JSON carries only UTF-8.
bool validUtf8(const std::string& text) {
  // nlohmann's dump throws on invalid UTF-8 with its default error handler; the result is
  // discarded.
  try {
    (void)Json(text).dump();
    return true;
  } catch (const Json::exception&) {
    return false;
  }
}

// How an archive is read: as its publisher states it, where each place is named once,
// or as extraction leaves it on disk.
enum class Reading {
  published,
  // A later entry on the same place wins, as it does in extraction. Folders that only
  // the entries' paths imply are left out in both: nothing is kept of them but the path.
  unpacked,
};

base::Result<FileIndex> buildIndex(const std::filesystem::path& archive, Reading reading) {
  // Only the published reading computes the SHA-256 of every file and of the archive; a layout
  // leaves those digests at their defaults.
  const bool unpack = reading == Reading::published;
  // ListZIP's listing is the one extraction goes by; the bytes read below must agree with it entry
  // by entry.
  auto listed = ListZIP(archive);
  if (!listed) return base::fail(listed.error());

  base::UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::fail(base::Error::wrap("ZIP öffnen", base::pathError("open", archive, errno)));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0)
    return base::fail(base::Error::wrap("ZIP öffnen", base::pathError("stat", archive, errno)));
  // The size comes from fstat once; every later read is bounded by it.
  const ArchiveFile file(std::move(fd), archive, static_cast<std::uint64_t>(st.st_size));

  auto dir = findDirectory(file);
  if (!dir) return base::fail(dir.error());
  auto stated = readDirectory(file, *dir);
  if (!stated) return base::fail(stated.error());
  // The two readings must count the same entries before they can be paired by position.
  if (stated->size() != listed->size()) {
    return base::fail(base::Error(
        fmt::format("Zentralverzeichnis nennt {} Einträge, gelesen wurden {}", stated->size(), listed->size())));
  }

  // Unique places, and none below a file: extraction would fail there or let the later
  // entry win, and a published index names each place once.
  std::unordered_map<std::string_view, const ZipEntryInfo*> placed;  // path -> last entry there
  std::unordered_set<std::string_view> files;
  for (const auto& z : *listed) {
    if (!validUtf8(z.path)) return base::fail(entryError(z.name, "Name ist kein gültiges UTF-8"));
    if (IsLauncherMarker(z.path)) return base::fail(entryError(z.name, "Name ist dem Launcher vorbehalten"));
    auto [it, fresh] = placed.emplace(z.path, &z);
    if (!fresh) {
      // Extraction replaces a file by a later one and keeps a folder named twice; it
      // fails where a file and a folder meet.
      if (reading == Reading::published || it->second->folder != z.folder) {
        return base::fail(
            base::Error(fmt::format("ZIP-Einträge {} und {} landen beide unter {}", base::quoteShort(it->second->name),
                                    base::quoteShort(z.name), base::quoteShort(z.path))));
      }
      // The later entry wins; the earlier one is skipped when entries are built.
      it->second = &z;
    }
    if (!z.folder) files.insert(z.path);
  }
  for (const auto& z : *listed) {
    std::string_view p = z.path;
    for (auto slash = p.rfind('/'); slash != std::string_view::npos && slash > 0; slash = p.rfind('/', slash - 1)) {
      // The parent is a file, so it is also in `placed`, and at() finds it for the message.
      if (files.contains(p.substr(0, slash))) {
        return base::fail(entryError(
            z.name, fmt::format("liegt unter der Datei {}", base::quoteShort(placed.at(p.substr(0, slash))->name))));
      }
    }
  }

  // Two buffers shared by every entry and by the archive hash; plain holds output or stored data,
  // packed holds deflate input.
  std::unique_ptr<char[]> packed(new char[kReadPiece]), plain(new char[kReadPiece]);
  FileIndex index;
  index.archiveSize = file.size();
  index.entries.reserve(listed->size());
  for (std::size_t i = 0; i < listed->size(); ++i) {
    const ZipEntryInfo& z = (*listed)[i];
    const Stated& s = (*stated)[i];
    // The two readers must agree on each paired entry, so the offsets in the index hold for
    // whichever reader is used.
    if (s.name != z.name || s.size != z.size || s.packedSize != z.packedSize || s.crc != z.crc ||
        s.method != z.method) {
      return base::fail(entryError(z.name, "Zentralverzeichnis wird uneinheitlich gelesen"));
    }
    // E.g. two files at "a/x" in a layout: the first is passed over here and only the later one
    // enters the index.
    if (placed.at(z.path) != &z) continue;  // a later entry replaced it
    IndexEntry e{.path = z.path, .kind = z.folder ? IndexEntryKind::folder : IndexEntryKind::file, .mode = z.mode};
    if (!z.folder) {
      auto dataOffset = readLocalHeader(file, s);
      if (!dataOffset) return base::fail(dataOffset.error());
      e.size = z.size;
      e.crc32 = z.crc;
      e.method = z.method;
      e.compressedSize = z.packedSize;
      e.headerOffset = s.headerOffset;
      e.dataOffset = *dataOffset;
      if (e.method == kMethodStored && e.compressedSize != e.size) {
        return base::fail(entryError(z.name, "gespeichert, aber gepackte und entpackte Größe weichen ab"));
      }
      if (unpack) {
        if (auto err = hashEntry(file, e, z.name, packed.get(), plain.get())) return base::fail(err);
      }
    }
    index.entries.push_back(std::move(e));
  }
  if (unpack) {
    auto digest = hashArchive(file, plain.get());
    if (!digest) return base::fail(digest.error());
    index.archiveSha256 = *digest;
  }
  // Paths are unique by now, so the order is fully determined.
  std::ranges::sort(index.entries, [](const IndexEntry& a, const IndexEntry& b) { return a.path < b.path; });
  return index;
}

}  // namespace

base::Result<FileIndex> BuildFileIndex(const std::filesystem::path& archive) {
  return buildIndex(archive, Reading::published);
}

base::Result<FileIndex> BuildFileLayout(const std::filesystem::path& archive) {
  return buildIndex(archive, Reading::unpacked);
}

std::string formatFileIndex(const FileIndex& index) {
  std::vector<const IndexEntry*> sorted;
  sorted.reserve(index.entries.size());
  for (const auto& e : index.entries) sorted.push_back(&e);
  // Stable sort over pointers leaves `index` untouched; entries of equal path keep their given
  // order.
  std::ranges::stable_sort(sorted, [](const IndexEntry* a, const IndexEntry* b) { return a->path < b->path; });

  std::string out =
      fmt::format("{{\"format\": {},\n \"archive\": {{\"size\": {}, \"sha256\": \"{}\"}},\n \"entries\": [",
                  kFileIndexFormat, index.archiveSize, base::encodeHex(index.archiveSha256));
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const IndexEntry& e = *sorted[i];
    // Only the first entry goes without a leading comma.
    out += i == 0 ? "\n  " : ",\n  ";
    out += fmt::format("{{\"path\": {}, \"kind\": \"{}\"", jsonString(e.path), kindName(e.kind));
    // Folders are written with path, kind and mode only, matching what readEntry requires of them.
    if (e.kind == IndexEntryKind::folder) {
      out += fmt::format(", \"mode\": \"{}\"}}", modeText(e.mode));
      continue;
    }
    // The key order differs from the reading order, which does not matter since readEntry looks
    // members up by name.
    out += fmt::format(
        ", \"size\": {}, \"mode\": \"{}\", \"sha256\": \"{}\", \"crc32\": \"{:08x}\", \"method\": \"{}\", "
        "\"compressedSize\": {}, \"headerOffset\": {}, \"dataOffset\": {}}}",
        e.size, modeText(e.mode), base::encodeHex(e.sha256), e.crc32, methodName(e.method), e.compressedSize,
        e.headerOffset, e.dataOffset);
  }
  out += "\n ]}\n";
  return out;
}

base::Result<FileIndex> parseFileIndex(std::string_view text) {
  // Too large a text is refused before any parsing work.
  if (text.size() > static_cast<std::uint64_t>(kFileIndexLimit)) {
    return base::fail(indexError(fmt::format("größer als {} Bytes", kFileIndexLimit)));
  }
  Json doc;
  try {
    // The callback sees every nesting depth while parsing; throwing stops the parse before deeper
    // levels are built.
    doc = Json::parse(text.begin(), text.end(), [](int depth, Json::parse_event_t, Json&) {
      if (depth > kMaxDepth) throw std::length_error("depth");
      return true;
    });
  } catch (const Json::exception& ex) {
    return base::fail(indexError(jsonErrorText(ex.what())));
  } catch (const std::length_error&) {
    return base::fail(indexError(fmt::format("JSON ist tiefer als {} Ebenen verschachtelt", kMaxDepth)));
  }
  if (!doc.is_object()) return base::fail(indexError("kein JSON-Objekt"));

  FileIndex index;
  Members top(doc, "Kopf");
  auto format = top.number("format");
  if (!format) return base::fail(format.error());
  // Only the one known format number is read; any other is refused rather than guessed at.
  if (*format != static_cast<std::uint64_t>(kFileIndexFormat)) {
    return base::fail(indexError(fmt::format("nicht unterstütztes Format {}", *format)));
  }
  auto archive = objectAt(doc, "archive", "\"archive\"");
  if (!archive) return base::fail(archive.error());
  Members arch(**archive, "\"archive\"");
  auto size = arch.number("size");
  if (!size) return base::fail(size.error());
  index.archiveSize = *size;
  if (auto err = arch.digest("sha256", index.archiveSha256)) return base::fail(err);

  auto entries = doc.find("entries");
  if (entries == doc.end() || !entries->is_array())
    return base::fail(indexError("\"entries\" fehlt oder ist keine Liste"));
  index.entries.reserve(entries->size());
  for (std::size_t i = 0; i < entries->size(); ++i) {
    IndexEntry e;
    if (auto err = readEntry((*entries)[i], i + 1, e)) return base::fail(err);
    // Folders have no header or data, so only files are placed against the archive size.
    if (e.kind == IndexEntryKind::file) {
      if (auto err = checkPlace(e, index.archiveSize)) return base::fail(err);
    }
    index.entries.push_back(std::move(e));
  }
  // Sorting puts duplicates next to each other, where checkTree finds them.
  std::ranges::stable_sort(index.entries, [](const IndexEntry& a, const IndexEntry& b) { return a.path < b.path; });
  if (auto err = checkTree(index.entries)) return base::fail(err);
  return index;
}

}  // namespace update
