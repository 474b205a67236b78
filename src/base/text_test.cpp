#include "base/text.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace base
