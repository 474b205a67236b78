// The file index's text form: the deterministic writer and the checking reader.
#include "update/file_index.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_set>

#include "base/quote.h"
#include "update/archive.h"
#include "update/json_error.h"

namespace update {

namespace {

using Json = nlohmann::json;

// An index nests three levels (document, entry list, entry); anything deeper is refused
// while it is read, so a hostile index cannot drive the reader's stack.
constexpr int kMaxDepth = 8;

// Offsets and sizes stay within what a file offset can hold, so sums of two never wrap.
constexpr std::uint64_t kMaxNumber = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

constexpr std::string_view kHexDigits = "0123456789abcdef";

std::string hex(const unsigned char* data, std::size_t len) {
  std::string out;
  out.reserve(len * 2);
  for (std::size_t i = 0; i < len; ++i) {
    out += kHexDigits[data[i] >> 4];
    out += kHexDigits[data[i] & 0xf];
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Exactly 2 * out.size() hex digits into `out`.
bool readHex(std::string_view text, unsigned char* out, std::size_t len) {
  if (text.size() != len * 2) return false;
  for (std::size_t i = 0; i < len; ++i) {
    const int hi = hexValue(text[2 * i]);
    const int lo = hexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return true;
}

std::string modeText(std::uint32_t mode) {
  return fmt::format("{:04o}", mode & 07777);
}

std::string_view kindName(IndexEntryKind kind) {
  return kind == IndexEntryKind::folder ? "folder" : "file";
}

std::string_view methodName(std::uint16_t method) {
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
  Members(const Json& obj, std::string where) : obj_(obj), where_(std::move(where)) {}

  const std::string& where() const { return where_; }

  base::Error fail(std::string_view what) const { return indexError(fmt::format("{}: {}", where_, what)); }

  base::Result<const Json*> get(const char* name) const {
    auto it = obj_.find(name);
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
    if (j.is_number_unsigned() || (j.is_number_integer() && j.get<std::int64_t>() >= 0)) {
      const auto n = j.get<std::uint64_t>();
      if (n > kMaxNumber) return base::fail(fail(fmt::format("\"{}\" ist zu groß", name)));
      return n;
    }
    return base::fail(fail(fmt::format("\"{}\" ist keine Ganzzahl ab 0", name)));
  }

  base::Error digest(const char* name, Sha256Digest& out) const {
    auto t = text(name);
    if (!t) return t.error();
    if (!readHex(*t, out.data(), out.size())) {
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
  auto path = Members(v, fmt::format("Eintrag Nr. {}", number)).text("path");
  if (!path) return path.error();
  e.path = std::move(*path);
  Members m(v, fmt::format("Eintrag {}", base::quoteShort(e.path)));
  // The path must be what extraction would make of it already, so that the index and
  // the archive can never place an entry in two different spots.
  auto cleaned = entryPath(e.path);
  if (!cleaned || *cleaned != e.path) return m.fail("Pfad ist nicht in bereinigter, sicherer Form");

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
  const bool octal =
      mode->size() == 4 && (*mode)[0] == '0' && std::ranges::all_of(*mode, [](char c) { return c >= '0' && c <= '7'; });
  if (!octal) return m.fail(fmt::format("Modus {} ist nicht vierstellig oktal bis 0777", base::quoteShort(*mode)));
  e.mode = static_cast<std::uint32_t>(std::stoul(*mode, nullptr, 8));
  if (e.kind == IndexEntryKind::folder) return {};

  auto size = m.number("size");
  if (!size) return size.error();
  e.size = *size;
  if (auto err = m.digest("sha256", e.sha256)) return err;
  auto crc = m.text("crc32");
  if (!crc) return crc.error();
  std::array<unsigned char, 4> crcBytes{};
  if (!readHex(*crc, crcBytes.data(), crcBytes.size())) {
    return m.fail("\"crc32\" ist keine CRC-32 aus 8 Hexadezimalziffern");
  }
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
  for (auto [name, out] : {std::pair{"compressedSize", &e.compressedSize}, std::pair{"headerOffset", &e.headerOffset},
                           std::pair{"dataOffset", &e.dataOffset}}) {
    auto n = m.number(name);
    if (!n) return n.error();
    *out = *n;
  }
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
  if (e.dataOffset < 30 || e.headerOffset > e.dataOffset - 30) {
    return fail(
        fmt::format("Daten bei Byte {} liegen nicht hinter dem Kopf bei Byte {}", e.dataOffset, e.headerOffset));
  }
  if (e.dataOffset > archiveSize || e.compressedSize > archiveSize - e.dataOffset) {
    return fail(fmt::format("Daten bei Byte {} mit {} Bytes reichen über das Archiv von {} Bytes hinaus", e.dataOffset,
                            e.compressedSize, archiveSize));
  }
  return {};
}

// No path twice, and no entry below a file: such an index would unpack into a tree that
// cannot exist.
base::Error checkTree(const std::vector<IndexEntry>& entries) {
  std::unordered_set<std::string_view> files;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0 && entries[i].path == entries[i - 1].path) {
      return indexError(fmt::format("Eintrag {} kommt mehrfach vor", base::quoteShort(entries[i].path)));
    }
    if (entries[i].kind == IndexEntryKind::file) files.insert(entries[i].path);
  }
  for (const auto& e : entries) {
    std::string_view p = e.path;
    for (auto slash = p.rfind('/'); slash != std::string_view::npos && slash > 0; slash = p.rfind('/', slash - 1)) {
      if (files.contains(p.substr(0, slash))) {
        return indexError(fmt::format("Eintrag {} liegt unter der Datei {}", base::quoteShort(e.path),
                                      base::quoteShort(p.substr(0, slash))));
      }
    }
  }
  return {};
}

}  // namespace

std::string formatFileIndex(const FileIndex& index) {
  std::vector<const IndexEntry*> sorted;
  sorted.reserve(index.entries.size());
  for (const auto& e : index.entries) sorted.push_back(&e);
  std::ranges::stable_sort(sorted, [](const IndexEntry* a, const IndexEntry* b) { return a->path < b->path; });

  std::string out =
      fmt::format("{{\"format\": {},\n \"archive\": {{\"size\": {}, \"sha256\": \"{}\"}},\n \"entries\": [",
                  kFileIndexFormat, index.archiveSize, hex(index.archiveSha256.data(), index.archiveSha256.size()));
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const IndexEntry& e = *sorted[i];
    out += i == 0 ? "\n  " : ",\n  ";
    out += fmt::format("{{\"path\": {}, \"kind\": \"{}\"", jsonString(e.path), kindName(e.kind));
    if (e.kind == IndexEntryKind::folder) {
      out += fmt::format(", \"mode\": \"{}\"}}", modeText(e.mode));
      continue;
    }
    out += fmt::format(
        ", \"size\": {}, \"mode\": \"{}\", \"sha256\": \"{}\", \"crc32\": \"{:08x}\", \"method\": \"{}\", "
        "\"compressedSize\": {}, \"headerOffset\": {}, \"dataOffset\": {}}}",
        e.size, modeText(e.mode), hex(e.sha256.data(), e.sha256.size()), e.crc32, methodName(e.method),
        e.compressedSize, e.headerOffset, e.dataOffset);
  }
  out += "\n ]}\n";
  return out;
}

base::Result<FileIndex> parseFileIndex(std::string_view text) {
  Json doc;
  try {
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
    if (e.kind == IndexEntryKind::file) {
      if (auto err = checkPlace(e, index.archiveSize)) return base::fail(err);
    }
    index.entries.push_back(std::move(e));
  }
  std::ranges::stable_sort(index.entries, [](const IndexEntry& a, const IndexEntry& b) { return a.path < b.path; });
  if (auto err = checkTree(index.entries)) return base::fail(err);
  return index;
}

}  // namespace update
