// ZIP entry names come from the archive: whatever a name says, an entry the checks
// accept lands strictly below the destination, and a refusal stays short.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "update/archive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  const std::string cleaned = update::cleanSlashPath(name);
  if (update::cleanSlashPath(cleaned) != cleaned) __builtin_trap();  // cleaning is idempotent

  auto path = update::entryPath(name);
  if (!path) {
    if (path.error().text().size() > 1024) __builtin_trap();
    return 0;
  }
  const std::string& p = *path;
  if (p.empty() || p == "." || p.starts_with('/')) __builtin_trap();
  // Every system call would see a shorter path, and a longer one could not be updated.
  if (p.find('\0') != std::string::npos || p.size() > update::kMaxEntryPath) __builtin_trap();
  for (std::size_t start = 0; start <= p.size();) {
    std::size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    const std::string_view part(p.data() + start, end - start);
    if (part.empty() || part == "." || part == ".." || part.size() > update::kMaxEntryElement) __builtin_trap();
    start = end + 1;
  }
  // Joined the way extraction joins it, the target stays below the destination.
  const std::filesystem::path dest = "/srv/orvn/dest";
  const auto target = (dest / p).lexically_normal();
  const auto rel = target.lexically_relative(dest);
  if (rel.empty() || *rel.begin() == ".." || *rel.begin() == ".") __builtin_trap();
  return 0;
}
