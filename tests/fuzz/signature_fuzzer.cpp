// Signature files and key settings are outside input: read arbitrary text as both, and
// check that whatever decodes encodes back to exactly the text that was read.
#include <cstdint>
#include <string>
#include <string_view>

#include "update/signature.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto sig = update::parseSignature(text)) {
    std::string line = update::encodeSignature(*sig);
    if (line != text && line + "\n" != text && line + "\r\n" != text) __builtin_trap();
    (void)update::verifiedByAny({update::PublicKey{}}, text, *sig);
  }
  if (auto keys = update::parsePublicKeys(text)) {
    for (const auto& key : *keys) {
      if (text.find(update::encodePublicKey(key)) == std::string_view::npos) __builtin_trap();
    }
  }
  return 0;
}
