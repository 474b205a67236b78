// Maps request paths onto files inside one release folder, and nothing outside it.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "base/files.h"

namespace publish {

// The folder being served: its canonical path and an open descriptor, so names
// are looked up below the folder that was checked at start, not a later one.
struct ServedRoot {
  std::filesystem::path path;
  base::UniqueFd fd;
};

// The folder must exist and be a folder.
base::Result<ServedRoot> openServedRoot(const std::filesystem::path& dir);

struct ServedFile {
  base::UniqueFd fd;
  std::int64_t size = 0;
  // Of the opened file, for its validators.
  timespec modified{};
  std::uint64_t inode = 0;
};

// Opens the regular file that the (already percent-decoded) request path names
// below the root. Refused with a code that servedStatus turns into the answer:
// "..", NUL bytes, links that lead out of the root, files that are no regular
// files, hidden names (see hasHiddenElement, by the request and by where a link
// leads) and files that hold a private key (see holdsPrivateKey) are forbidden;
// missing files and folders (no listings) are not found.
base::Result<ServedFile> openServedFile(const ServedRoot& root, std::string_view requestPath);

// Whether a "/"-separated path has an element that starts with ".": ".git/", ".env",
// an editor's or a copy's temporary file. No release needs one, and such names are
// where secrets beside a release live.
bool hasHiddenElement(std::string_view path);

// Whether the first bytes of the open regular file `fd` hold the first line of an
// armoured private key ("-----BEGIN … PRIVATE KEY-----" as "orvn-publish keygen",
// OpenSSL and OpenSSH write it, "-----BEGIN PGP PRIVATE KEY BLOCK-----"). Only the text before the first NUL byte of
// the first 4 KiB counts, so an archive that merely contains such a file is not one.
bool holdsPrivateKey(int fd);

// 404 for "not there", 403 for everything refused.
int servedStatus(const base::Error& err);

}  // namespace publish
