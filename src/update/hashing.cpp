/*
 * Walks the tree below root and lists each regular file with its "/"-separated path relative to
 * root and its size, skipping links, launcher markers and entries whose type or size cannot be
 * read.
 */
#include "update/hashing.h"

#include <system_error>

#include "update/install.h"

namespace update {

namespace fs = std::filesystem;

std::vector<InstalledFile> scanInstalled(const fs::path& root) {
  std::vector<InstalledFile> files;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  // Any error opening or advancing the iterator ends the walk early, returning the files gathered
  // so far.
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code typeEc;
    // symlink_status does not follow links, so a link reports as a symlink and is skipped.
    const auto status = it->symlink_status(typeEc);
    if (typeEc || status.type() != fs::file_type::regular) continue;
    std::string rel = it->path().lexically_relative(root).generic_string();
    if (IsLauncherMarker(rel)) continue;
    const auto size = it->file_size(typeEc);
    if (typeEc) continue;
    files.push_back({std::move(rel), size});
  }
  return files;
}

}  // namespace update
