// The file index published beside a client archive: what every entry unpacks to and
// where its bytes sit in the archive, so that an update can reuse the files a player
// already has and fetch only the others, by byte range, from the same archive.
//
// The text form is JSON, written deterministically (entries sorted by path, members in
// a fixed order, one entry per line) so that two releases' indexes compare line by line:
//
//   {"format": 1,
//    "archive": {"size": 123456, "sha256": "<64 hex>"},
//    "entries": [
//     {"path": "bin", "kind": "folder", "mode": "0755"},
//     {"path": "bin/game", "kind": "file", "size": 10, "mode": "0755", "sha256": "<64 hex>",
//      "crc32": "1a2b3c4d", "method": "deflate", "compressedSize": 8,
//      "headerOffset": 0, "dataOffset": 38}
//    ]}
//
// Offsets are counted from the archive's first byte and read from its local headers,
// not from the central directory alone.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sha256.h"

namespace update {

inline constexpr std::int64_t kFileIndexFormat = 1;
// The reader never takes more of an index than this; a client of a hundred thousand
// files needs about a tenth of it.
inline constexpr std::int64_t kFileIndexLimit = std::int64_t{64} << 20;

using Sha256Digest = base::Sha256Digest;

enum class IndexEntryKind { file, folder };

// ZIP compression methods an index may name; extraction knows no others.
inline constexpr std::uint16_t kMethodStored = 0;
inline constexpr std::uint16_t kMethodDeflate = 8;

struct IndexEntry {
  // Where the entry lands below the install folder: cleaned as extraction cleans it
  // (entryPath), "/"-separated, never empty, ".", absolute or climbing out.
  std::string path;
  IndexEntryKind kind = IndexEntryKind::file;
  // The permission bits extraction gives it (files: the archive's nine bits, 0644 when
  // none are stored; folders: 0755). Applied under the file-creation mask, as extraction does.
  std::uint32_t mode = 0;
  // The rest describes files only; zero for folders.
  std::uint64_t size = 0;  // unpacked bytes
  Sha256Digest sha256{};   // of the unpacked content
  std::uint32_t crc32 = 0;
  std::uint16_t method = kMethodStored;
  std::uint64_t compressedSize = 0;
  std::uint64_t headerOffset = 0;  // the entry's local header
  std::uint64_t dataOffset = 0;    // its first compressed byte
};

struct FileIndex {
  std::uint64_t archiveSize = 0;
  Sha256Digest archiveSha256{};
  std::vector<IndexEntry> entries;  // sorted by path, no path twice
};

// Reads `archive` as published: runs the archive checks extraction runs (CheckZIP),
// walks every local header in the file's own bytes and refuses one whose name or sizes
// disagree with the central directory, and unpacks every file once for its SHA-256 and
// CRC-32. Errors are German and name the entry as stored in the archive.
base::Result<FileIndex> BuildFileIndex(const std::filesystem::path& archive);

// What extraction leaves of `archive` on disk, without unpacking anything: the same
// checks of names and headers, but where two entries land on one place the later one is
// named (as extraction keeps it). Every file's sha256 and the archive's digest are left zero, for a
// caller that has the content at hand elsewhere (an archive just unpacked) to fill in.
base::Result<FileIndex> BuildFileLayout(const std::filesystem::path& archive);

// The deterministic text form shown above, ending in a line feed.
std::string formatFileIndex(const FileIndex& index);

// Reads an index from its text form and checks it for use on the archive it describes:
// known format, every path as extraction would place it, no path twice, no file below
// another file, known kinds and methods (a stored entry's compressed size is its size),
// and every entry's header and data inside the archive's size. Member names are exact;
// unknown members are ignored, digests may use either letter case, and entries may come
// in any order (they are returned sorted). Text beyond kFileIndexLimit is refused. Errors
// begin with "Dateiindex: " and name the entry.
base::Result<FileIndex> parseFileIndex(std::string_view text);

}  // namespace update
