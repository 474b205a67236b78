/*
 * Tests version parsing and order. It checks that alternative spellings compare equal, walks a
 * precedence chain, and checks a table of compareVersions results in both directions. It also
 * checks the exact error text for refused inputs and the side that IsNewer names.
 */
#include "update/version.h"

#include <gtest/gtest.h>

namespace update {
namespace {

// Fails the test if IsNewer errors, then yields false.
bool newer(std::string_view a, std::string_view b) {
  auto r = IsNewer(a, b);
  EXPECT_TRUE(r) << r.error().text();
  return r.value_or(false);
}

TEST(Version, SpellingsOfTheSameVersionAreEqual) {
  // Each spelling parses to 1.2.3 with no pre-release, so no pair orders either way.
  const char* same[] = {"v1.2.3", "1.2.3", "01.2.3", "1.2.3+build.7", "  1.2.3 ", "1.2.3\n", "1.2.3+", "1.2.3+anything+more"};
  for (const char* a : same) {
    for (const char* b : same) {
      SCOPED_TRACE(std::string(a) + " vs " + b);
      EXPECT_FALSE(newer(a, b));
    }
  }
}

TEST(Version, PrecedenceChain) {
  const char* chain[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                         "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0"};
  for (size_t i = 0; i + 1 < std::size(chain); ++i) {
    SCOPED_TRACE(chain[i]);
    EXPECT_TRUE(newer(chain[i + 1], chain[i]));
    EXPECT_FALSE(newer(chain[i], chain[i + 1]));
  }
}

TEST(Version, OrderTable) {
  struct Case {
    const char *a, *b;
    int want;  // compareVersions(a, b)
  };
  const Case cases[] = {
      {"1.2.10", "1.2.9", 1},
      {"1.0.0-rc.01", "1.0.0-rc.1", 0},
      {"1.0.0-rc.-1", "1.0.0-rc.0", -1},
      {"1.0.0-rc..1", "1.0.0-rc.999.1", 1},   // empty identifier is alphanumeric: after numbers
      {"1.0.0-rc..1", "1.0.0-rc.a", -1},      // ... and before any non-empty text
      {"1.0.0-x.12345678901234567890", "1.0.0-x.9", 1},    // 20 digits: compared as text, after numbers
      {"1.0.0-x.12345678901234567890", "1.0.0-x.2", 1},
      {"1.0.0-x.12345678901234567890", "1.0.0-x.2a", -1},  // "1…" < "2a" byte-wise
      {"2.0.0-rc.1", "1.9.9", 1},
      {"1.0.0", "1.0.0-rc.9", 1},
      {"1.0.0-rc.9", "1.0.0", -1},
      {"0.0.1", "0.0.0", 1},
      {"0.0.0-rc.1", "0.0.0", -1},
      {"9223372036854775807.0.0", "9223372036854775806.9.9", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    auto a = parseVersion(c.a);
    auto b = parseVersion(c.b);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(compareVersions(*a, *b), c.want);
    // Swapping the sides must negate the result.
    EXPECT_EQ(compareVersions(*b, *a), -c.want);
  }
}

TEST(Version, RefusedTexts) {
  struct Case {
    const char *in, *quoted;
  };
  // quoted is the text after trimming, dropping the "v" and cutting at "+": "  v1.2  " is quoted
  // as "1.2".
  const Case cases[] = {
      {"1.2", "\"1.2\""},
      {"1.2.3.4", "\"1.2.3.4\""},
      {"1.2.x", "\"1.2.x\""},
      {"1.2.3-", "\"1.2.3-\""},
      {"V1.2.3", "\"V1.2.3\""},
      {"vv1.2.3", "\"v1.2.3\""},
      {"1.2.12345678901234567890", "\"1.2.12345678901234567890\""},
      {"", "\"\""},
      {"  v1.2  ", "\"1.2\""},
      {"1..3", "\"1..3\""},
      {"1.2.+3", "\"1.2.\""},
      {"1.2.3-+x", "\"1.2.3-\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = parseVersion(c.in);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().text(), std::string(c.quoted) + " ist keine semantische Version");
  }
}

TEST(Version, IsNewerNamesTheBadSide) {
  auto cand = IsNewer("1.x", "1.0.0");
  ASSERT_FALSE(cand);
  EXPECT_EQ(cand.error().text(), "neue Version: \"1.x\" ist keine semantische Version");
  auto cur = IsNewer("1.0.0", "");
  ASSERT_FALSE(cur);
  EXPECT_EQ(cur.error().text(), "installierte Version: \"\" ist keine semantische Version");
  EXPECT_EQ(cur.error().cause().text(), "\"\" ist keine semantische Version");
}

}  // namespace
}  // namespace update
