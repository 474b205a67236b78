// Quoted text must be plain printable output whatever bytes go in.
#include <cstdint>
#include <string_view>

#include "base/quote.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto q = base::quote(std::string_view(reinterpret_cast<const char*>(data), size));
  for (unsigned char c : q) {
    if (c < 0x20 || c == 0x7f) __builtin_trap();
  }
  return 0;
}
