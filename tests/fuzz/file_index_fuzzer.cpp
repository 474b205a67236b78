// File indexes come from a server: read arbitrary bodies, and check that what is
// accepted keeps its promises (paths as extraction places them, data inside the
// archive) and writes back to text that reads to the same index.
#include <cstdint>
#include <string_view>

#include "update/archive.h"
#include "update/file_index.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto index = update::parseFileIndex(text);
  if (!index) {
    // A message quotes only a bounded prefix of what it read, whatever the input.
    if (index.error().text().size() > 4096) __builtin_trap();
    return 0;
  }
  for (const auto& e : index->entries) {
    auto placed = update::entryPath(e.path);
    if (!placed || *placed != e.path) __builtin_trap();
    if (e.kind == update::IndexEntryKind::file &&
        (e.dataOffset > index->archiveSize || e.compressedSize > index->archiveSize - e.dataOffset)) {
      __builtin_trap();
    }
  }
  const std::string written = update::formatFileIndex(*index);
  auto again = update::parseFileIndex(written);
  if (!again || update::formatFileIndex(*again) != written) __builtin_trap();
  return 0;
}
