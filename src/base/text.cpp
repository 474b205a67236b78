/*
 * Trims chosen blanks from the ends of text, folds ASCII letter case, and converts bytes to and
 * from hexadecimal. All of it works byte by byte and never consults the locale. trim removes one
 * blank at a time from each end through blankAt until none is left.
 */
#include "base/text.h"

namespace base {
namespace {

// The multi-byte UTF-8 blanks that Blanks::unicode adds. Each is matched as a whole sequence, so a
// cut-off sequence, or a character that merely shares a final byte with one, stays.
constexpr std::string_view kUnicodeOnly[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

// Length of the blank that `s` starts with (or ends with), 0 when none.
std::size_t blankAt(std::string_view s, bool front, std::string_view singles, bool unicode) {
  if (s.empty()) return 0;
  // Single-byte blanks are checked first and always take exactly one byte.
  if (singles.find(front ? s.front() : s.back()) != std::string_view::npos) return 1;
  if (unicode) {
    for (std::string_view w : kUnicodeOnly) {
      if (front ? s.starts_with(w) : s.ends_with(w)) return w.size();
    }
  }
  return 0;
}

}  // namespace

// The front and back use their own sets, so with front " \t" and back " \t\r\n", "\r\nx\v" stays
// whole. Input that is empty or all blanks ends empty.
std::string_view trim(std::string_view s, const Blanks& blanks) {
  while (std::size_t n = blankAt(s, true, blanks.front, blanks.unicode)) s.remove_prefix(n);
  while (std::size_t n = blankAt(s, false, blanks.back, blanks.unicode)) s.remove_suffix(n);
  return s;
}

namespace {

char lowerAscii(char c) {
  // Only 'A' to 'Z' change; bytes above 0x7F stay as they are, whether char is signed or not.
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool decodeHex(std::string_view text, std::span<unsigned char> out) {
  // The length is checked first, so "000" for one byte fails before any digit is read.
  if (text.size() != 2 * out.size()) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hexDigit(text[2 * i]);
    const int lo = hexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // "7A" gives 7 << 4 | 10 = 0x7a. A bad digit returns false with the earlier bytes already
    // written.
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return true;
}

std::string encodeHex(std::span<const unsigned char> bytes) {
  static constexpr std::string_view kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (unsigned char b : bytes) {
    // The high nibble comes first, so 0x7a gives "7a".
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
  }
  return out;
}

}  // namespace base
