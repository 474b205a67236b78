// Range headers come from any client of `orvn-publish serve`: whatever the header and the
// file's size, a range that is served lies wholly inside the file.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "publish/byte_range.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint64_t fileSize = 0;
  if (size < sizeof fileSize) return 0;
  std::memcpy(&fileSize, data, sizeof fileSize);
  const std::string_view header(reinterpret_cast<const char*>(data) + sizeof fileSize, size - sizeof fileSize);
  const publish::RangeAnswer a = publish::parseRange(header, fileSize);
  if (a.kind == publish::RangeAnswer::Kind::part &&
      (a.length == 0 || a.first >= fileSize || a.length > fileSize - a.first)) {
    __builtin_trap();
  }
  return 0;
}
