// SHA-256 digest and size of a file, read in one streaming pass.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace publish {

struct FileDigest {
  std::string sha256;  // 64 lower-case hexadecimal digits
  std::int64_t size = 0;
};

// Reads `path` once with fixed buffers, so artifacts of any size cost the same memory.
// Errors carry the operating system's text ("open <path>: No such file or directory").
base::Result<FileDigest> digestFile(const std::filesystem::path& path);

// The same for bytes in memory.
FileDigest digestBytes(std::string_view bytes);

}  // namespace publish
