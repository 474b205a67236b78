#include "base/text.h"

namespace base {
namespace {

constexpr std::string_view kUnicodeOnly[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

// Length of the blank that `s` starts with (or ends with), 0 when none.
std::size_t blankAt(std::string_view s, bool front, std::string_view singles, bool unicode) {
  if (s.empty()) return 0;
  if (singles.find(front ? s.front() : s.back()) != std::string_view::npos) return 1;
  if (unicode) {
    for (std::string_view w : kUnicodeOnly) {
      if (front ? s.starts_with(w) : s.ends_with(w)) return w.size();
    }
  }
  return 0;
}

}  // namespace

std::string_view trim(std::string_view s, const Blanks& blanks) {
  while (std::size_t n = blankAt(s, true, blanks.front, blanks.unicode)) s.remove_prefix(n);
  while (std::size_t n = blankAt(s, false, blanks.back, blanks.unicode)) s.remove_suffix(n);
  return s;
}

}  // namespace base
