#include "base/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace base {
namespace {

TEST(Trim, RemovesTheChosenBlanksAtEachEnd) {
  const Blanks header{.front = " \t", .back = " \t\r\n"};
  struct Case {
    std::string in;
    Blanks blanks;
    std::string want;
  } cases[] = {
      {" \t\n\v\f\r a b \r\n\t ", {}, "a b"},
      {" \t ", {}, ""},
      {"", {}, ""},
      {"\xC2\xA0x\xE3\x80\x80", {}, "\xC2\xA0x\xE3\x80\x80"},  // not ASCII blanks
      {"\xC2\xA0 \xE2\x80\xAFx y\xC2\x85\t\xE3\x80\x80", kUnicodeSpace, "x y"},
      {"\xE2\x80x", kUnicodeSpace, "\xE2\x80x"},  // a cut-off sequence stays
      {"x\xC3\xA0", kUnicodeSpace, "x\xC3\xA0"},  // "à" shares no blank's tail
      {" \t200 OK \r\n", header, "200 OK"},
      {"\r\nx\v", header, "\r\nx\v"},  // line ends only at the end, no other blanks
      {std::string("\0x\0", 3), {}, std::string("\0x\0", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trim(c.in, c.blanks), c.want);
  }
}

TEST(EqualsIgnoringCase, FoldsAsciiLettersOnly) {
  struct Case {
    std::string_view a, b;
    bool want;
  } cases[] = {
      {"Content-Range", "content-range", true},
      {"ETAG", "etag", true},
      {"", "", true},
      {"etag", "etags", false},
      {"[", "{", false},                // 0x5B and 0x7B differ in the case bit but are no letters
      {"\xC4", "\xE4", false},          // Latin-1 capital and small A umlaut: not ASCII
      {"\xC3\x84", "\xC3\xA4", false},  // the same in UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(equalsIgnoringCase(c.a, c.b), c.want);
  }
  EXPECT_EQ(asciiLower("HTTPS://\xC4x"), "https://\xC4x");
}

TEST(Hex, DecodesExactlyTwoDigitsPerByteInEitherCase) {
  struct Case {
    std::string_view text;
    std::size_t bytes;
    bool ok;
  } cases[] = {
      {"00ff7A", 3, true}, {"", 0, true},     {"0", 1, false},    {"000", 1, false},
      {"0g", 1, false},    {" 0f", 2, false}, {"0x0f", 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<unsigned char> out(c.bytes);
    EXPECT_EQ(decodeHex(c.text, out), c.ok);
  }
  const unsigned char bytes[] = {0x00, 0xff, 0x7a, 0x10};
  unsigned char back[4] = {};
  EXPECT_EQ(encodeHex(bytes), "00ff7a10");
  ASSERT_TRUE(decodeHex("00FF7a10", back));
  EXPECT_TRUE(std::ranges::equal(back, bytes));
}

}  // namespace
}  // namespace base
