// Stated digests come from the manifest: whatever decodes is exactly 64 hex digits
// that encode the 32 bytes decoded.
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

#include "update/download.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto d = update::decodeDigest(text);
  if (!d) return 0;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : *d) {
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  std::string lower;
  for (char c : text) {
    if (!std::isspace(static_cast<unsigned char>(c)))
      lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (lower != hex) __builtin_trap();
  return 0;
}
