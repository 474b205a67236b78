/*
 * Table tests for the range guards. The first covers tags and dates, including values carrying a
 * line break and a second header, the obsolete date forms, and single wrong fields. The second
 * covers rangeValidator on a Response.
 */
#include "update/validator.h"

#include <gtest/gtest.h>

#include <string>

#include "update/http.h"

namespace update {
namespace {

TEST(RangeValidator, OnlyStrongTagsAndHttpDatesMayGuardARange) {
  const struct {
    std::string value;
    bool ok;
  } cases[] = {
      {"\"v1\"", true},
      {"\"\"", true},
      {"\"5f3a-1c2b!#~\"", true},
      {"\"caf\xc3\xa9\"", true},  // obs-text
      {"Sun, 06 Nov 1994 08:49:37 GMT", true},
      {"Tue, 15 Dec 2026 23:59:60 GMT", true},
      {"", false},
      {"v1", false},
      {"W/\"v1\"", false},
      {"\"v1", false},
      {"\"a\"b\"", false},
      {"\"a b\"", false},
      {"\"v1\"\r\nX-Eingeschleust: 1", false},
      {"\"v1\r\n\"", false},
      {std::string("\"v\0\"", 4), false},
      {"\"v1\" ", false},
      {"Sun, 06 Nov 1994 08:49:37 GMT\r\nX-Eingeschleust: 1", false},
      {"Sunday, 06-Nov-94 08:49:37 GMT", false},  // obsolete forms are not continued
      {"Sun Nov  6 08:49:37 1994", false},
      {"Son, 06 Nov 1994 08:49:37 GMT", false},
      {"Sun, 06 Noe 1994 08:49:37 GMT", false},
      {"Sun, 32 Nov 1994 08:49:37 GMT", false},
      {"Sun, 06 Nov 1994 24:49:37 GMT", false},
      {"Sun, 06 Nov 1994 08:49:37 UTC", false},
      {"Sun, 06 Nov 19x4 08:49:37 GMT", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(isRangeValidator(c.value), c.ok);
  }
}

// The strong ETag wins. Otherwise Last-Modified is used, but only when it passes as a date:
// "gestern" beside a weak tag gives "", as do two empty fields.
TEST(RangeValidator, AResponseGivesItsStrongTagElseItsDate) {
  const std::string date = "Tue, 15 Dec 2026 09:30:00 GMT";
  const struct {
    std::string etag, lastModified, want;
  } cases[] = {
      {"\"e1\"", date, "\"e1\""}, {"W/\"e1\"", date, date},    {"e1", date, date},
      {"", date, date},           {"W/\"e1\"", "gestern", ""}, {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.etag + " / " + c.lastModified);
    Response r;
    r.etag = c.etag;
    r.lastModified = c.lastModified;
    EXPECT_EQ(rangeValidator(r), c.want);
  }
}

}  // namespace
}  // namespace update
