// Unpacking ZIP archives into a folder, refusing anything that could leave it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/paths.h"
#include "update/file_index.h"

namespace update {

namespace fs = std::filesystem;

// Unpacks `archive` into `destination` (made absolute, created with 0755 when missing).
// Entries are checked in the order of the central directory and the first failing entry's
// error is returned; entries before it are written completely. Refuses names that are
// absolute, empty, "." or lead outside the destination, and any symbolic link. Files get
// the entry's nine permission bits (0644 when none are stored), never set-ID or sticky
// bits, under the process's file-creation mask. Nothing is written through an existing
// link. Not rolled back on failure: callers discard the destination.
//
// Runs on the caller's task; entries may be unpacked on up to `workers` threads (0: one
// per processor), each with its own reader and a fixed buffer.
base::Error ExtractZIP(const fs::path& archive, const fs::path& destination, unsigned workers = 0);

// One file as extraction wrote it, its SHA-256 taken from the bytes on their way to disk.
struct ExtractedFile {
  std::string path;  // where it landed (entryPath)
  std::uint64_t size = 0;
  Sha256Digest sha256{};
};

// As above, and stops between entries once `ctx` has ended, returning its error. With
// `files`, every file entry's digest is taken while it is written, and on success
// `files` holds them in central-directory order (where two entries land on one path,
// the later one is what is there).
base::Error ExtractZIP(const base::Context& ctx, const fs::path& archive, const fs::path& destination,
                       unsigned workers = 0, std::vector<ExtractedFile>* files = nullptr);

// The disk space that unpacking `archive` takes at least: every entry's stated size
// rounded up to whole blocks of `blockSize` bytes, and one block per folder. Errors
// as ExtractZIP reports them for opening ("ZIP öffnen: …").
base::Result<std::uint64_t> UnpackedSize(const fs::path& archive, std::uint64_t blockSize);

// ExtractZIP's checks without writing anything: opens the archive with the same reader
// and walks the central directory in order, refusing the first entry that extraction
// would refuse before reading its content (unsafe name, symbolic link, encrypted entry,
// compression method other than stored and deflate), with the same message. What
// passes can only still fail on its content (a damaged entry, a full disk).
base::Error CheckZIP(const fs::path& archive);

// One entry as extraction sees it, from the central directory.
struct ZipEntryInfo {
  std::string name;  // as stored
  std::string path;  // where it lands (entryPath)
  bool folder = false;
  // What extraction gives it: a file its nine permission bits (0644 when none are
  // stored), a folder 0755.
  std::uint32_t mode = 0;
  std::uint64_t size = 0;
  std::uint64_t packedSize = 0;
  std::uint32_t crc = 0;
  std::uint16_t method = 0;
};

// CheckZIP's checks, with the same errors; when all entries pass, the entries in
// central-directory order.
base::Result<std::vector<ZipEntryInfo>> ListZIP(const fs::path& archive);

// The longest path an entry may land on, and the longest element of it. The rest of
// PATH_MAX is left to the install folder's own path: some later work reaches a client's
// files by their whole path, and an archive the launcher installs it must also update.
inline constexpr std::size_t kMaxEntryPath = 3072;
inline constexpr std::size_t kMaxEntryElement = 255;

// Where an entry of this stored name lands, relative to the destination: its cleaned
// name, or "unsicherer ZIP-Pfad %q" when that is empty, ".", absolute, climbs out or
// holds a NUL byte, and "ZIP-Pfad zu lang: %q (…)" beyond the limits above.
base::Result<std::string> entryPath(std::string_view name);

// Entry names are cleaned by the same rule as every other path.
using base::cleanSlashPath;

// libzip's text for one of its error codes (as returned by zip_open).
std::string zipErrorText(int code);

}  // namespace update
