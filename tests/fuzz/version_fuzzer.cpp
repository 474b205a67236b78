// Version texts come from the release manifest: parse and order arbitrary input.
#include <cstdint>
#include <string_view>

#include "update/version.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto split = text.find('\n');
  const auto a = text.substr(0, split);
  const auto b = split == std::string_view::npos ? std::string_view() : text.substr(split + 1);
  auto va = update::parseVersion(a), vb = update::parseVersion(b);
  if (va && vb) {
    const int ab = update::compareVersions(*va, *vb), ba = update::compareVersions(*vb, *va);
    if (ab != -ba) __builtin_trap();  // the order must be antisymmetric
  }
  (void)update::IsNewer(a, b);
  return 0;
}
