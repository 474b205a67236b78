/*
 * Tests quote, quoteShort, clip and shellWord against exact expected strings. They cover escaping
 * of quotes, control bytes, invalid and overlong UTF-8 and non-printing code points, cuts that
 * never split a multi-byte character, and words that need single quotes.
 */
#include "base/quote.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Quote, Table) {
  struct Case {
    std::string in, want;
  };
  // Raw literals hold the escapes as text; the UTF-8 case is an ordinary literal so its characters
  // appear unescaped.
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"line\nbreak\ttab\r", R"("line\nbreak\ttab\r")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f\x1b", R"("\x7f\x1b")"},
      {"Größe 🛫", "\"Größe 🛫\""},
      {"bad\xff\xc3", R"("bad\xff\xc3")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},  // overlong "/"
      {"sep\u2028", R"("sep\u2028")"},
      {"nbsp\u00a0", R"("nbsp\u00a0")"},
      {"C1\u0085", R"("C1\u0085")"},
      {"priv\U000F0000", R"("priv\U000f0000")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(quote(c.in), c.want);
  }
}

TEST(Quote, ShortQuotesShowABoundedPrefix) {
  EXPECT_EQ(quoteShort("abc", 3), R"("abc")");
  EXPECT_EQ(quoteShort("abcd", 3), R"("abc"…)");
  // A cut never splits a character: "ö" is two bytes.
  EXPECT_EQ(quoteShort("aöb", 2), R"("a"…)");
  EXPECT_EQ(clip("aöb", 3), "aö…");
  // The airplane symbol is four bytes, so a two-byte limit leaves nothing before the ellipsis.
  EXPECT_EQ(clip("🛫x", 2), "…");
  const std::string huge(10 << 20, 'x');
  // Even a 10 MiB input shows only kShownPrefix bytes, plus two quote marks and the ellipsis.
  EXPECT_EQ(quoteShort(huge).size(), kShownPrefix + 2 + std::string_view("…").size());
  EXPECT_EQ(clip(huge).size(), kShownPrefix + std::string_view("…").size());
}

}  // namespace
TEST(Quote, ShellWordsSurviveTheShell) {
  struct Case {
    std::string in, want;
  };
  // A space, "~", a leading "=", shell metacharacters or a newline force single quotes, and an
  // embedded quote becomes '\''.
  const Case cases[] = {
      {"/home/pilot/Orvane-1.2_x86,64@lan", "/home/pilot/Orvane-1.2_x86,64@lan"},
      {"/home/pilot/Spiele/Größe", "/home/pilot/Spiele/Größe"},
      {"", "''"},
      {"/home/pilot/Meine Spiele", "'/home/pilot/Meine Spiele'"},
      {"~/Orvane", "'~/Orvane'"},
      {"=orvn", "'=orvn'"},
      {"$HOME/a*b;c`d`", "'$HOME/a*b;c`d`'"},
      {"Pilot's Ordner", R"('Pilot'\''s Ordner')"},
      {"zeile\nneu", "'zeile\nneu'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(shellWord(c.in), c.want);
  }
}

}  // namespace base
