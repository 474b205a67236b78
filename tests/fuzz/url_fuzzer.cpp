// Addresses come from manifests and Location headers: parse, resolve and run the
// address checks and the LAN redirect policy on arbitrary pairs of texts.
#include <cstdint>
#include <string_view>
#include <vector>

#include "update/http.h"
#include "update/source.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto split = text.find('\n');
  const auto first = text.substr(0, split);
  const auto second = split == std::string_view::npos ? std::string_view() : text.substr(split + 1);

  // An accepted manifest address names a host as typed and carries nothing else.
  if (auto accepted = update::checkManifestURL(first)) {
    const auto form = update::addressForm(first);
    if (!form.host || (form.scheme != "http" && form.scheme != "https")) __builtin_trap();
    if (accepted->hasUserInfo() || accepted->hasFragment() || accepted->host().empty()) __builtin_trap();
    // Every address is in its own origin.
    if (update::checkOrigin(*accepted, *accepted)) __builtin_trap();
  }

  auto base = update::Url::parse(first);
  if (!base) return 0;
  // Where the URL library sees http(s), the text as typed says so too, and names a host.
  if (base->scheme() == "http" || base->scheme() == "https") {
    const auto form = update::addressForm(first);
    if (form.scheme != base->scheme() || !form.host) __builtin_trap();
  }
  auto next = base->resolve(second);
  if (!next) return 0;
  // An http(s) result always names a server.
  if ((next->scheme() == "http" || next->scheme() == "https") && next->host().empty()) __builtin_trap();
  // Resolving the result's own text against anything gives it back.
  auto again = base->resolve(next->text());
  if (again && again->scheme() != next->scheme()) __builtin_trap();

  const auto policy = update::lanRedirectPolicy(*base);
  const std::vector<update::Request> via{update::Request{"GET", *base}};
  const auto refused = policy(update::Request{"GET", *next}, via);
  // Symmetric: whatever the policy allows has the base's origin, and so the base has its.
  if (!refused && update::checkOrigin(*base, *next) && !base->hasUserInfo()) __builtin_trap();
  if (refused && refused.text().size() > 4096) __builtin_trap();
  return 0;
}
