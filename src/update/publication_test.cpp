#include "update/publication.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/quote.h"
#include "support/error_matchers.h"
#include "support/read_text.h"
#include "support/temp_dir.h"

namespace update {
namespace {

using testing_support::FailedWith;
using testing_support::Succeeded;

TEST(PublicationTime, OnlyRealUTCSecondsInTheOneForm) {
  for (const char* good : {"2026-12-15T09:30:00Z", "2024-02-29T23:59:59Z", "1970-01-01T00:00:00Z"}) {
    EXPECT_THAT(checkPublicationTime(good), Succeeded()) << good;
  }
  for (const char* bad : {"", "2026-12-15", "2026-12-15T09:30:00", "2026-12-15T09:30:00+01:00", "2026-12-15 09:30:00Z",
                          "2026-12-15T09:30:00.5Z", "2026-02-30T00:00:00Z", "2025-02-29T00:00:00Z",
                          "2026-13-01T00:00:00Z", "2026-12-15T24:00:00Z", "２026-12-15T09:30:00Z"}) {
    EXPECT_THAT(checkPublicationTime(bad), FailedWith(std::string("Veröffentlichungszeit ") + base::quote(bad) +
                                                      " hat nicht die Form JJJJ-MM-TTThh:mm:ssZ"))
        << bad;
  }
  EXPECT_EQ(formatPublicationTime(1765791000), "2025-12-15T09:30:00Z");
}

// One source's history, step by step: what each manifest meets and what the record keeps.
TEST(AcceptPublication, RefusesWhatIsOlderThanTheNewestAcceptedPerSource) {
  testing_support::TempDir dir;
  const auto record = dir / "config" / kPublicationRecordName;  // folder made on first write
  const std::string a = "https://updates.test/manifest.json", b = "http://lan.test:8088/manifest.json";
  const struct {
    std::string source, published, error;
  } steps[] = {
      {a, "", ""},  // untimed while nothing is known: a release of an older publisher
      {a, "2026-03-01T10:00:00Z", ""},
      {a, "2026-03-01T10:00:00Z", ""},  // the same manifest again
      {a, "2026-02-01T10:00:00Z",
       "Veraltetes Manifest abgelehnt: veröffentlicht 2026-02-01T10:00:00Z, diese Quelle hat bereits ein Manifest "
       "vom 2026-03-01T10:00:00Z geliefert"},
      {a, "",
       "Manifest ohne Veröffentlichungszeit abgelehnt: diese Quelle hat bereits ein Manifest vom "
       "2026-03-01T10:00:00Z geliefert"},
      {b, "2026-01-01T00:00:00Z", ""},  // each source on its own
      {a, "2026-04-01T10:00:00Z", ""},  // a deliberate roll-back is a newer manifest
      {a, "2026-03-01T10:00:00Z",
       "Veraltetes Manifest abgelehnt: veröffentlicht 2026-03-01T10:00:00Z, diese Quelle hat bereits ein Manifest "
       "vom 2026-04-01T10:00:00Z geliefert"},
      {b, "2025-12-31T23:59:59Z",
       "Veraltetes Manifest abgelehnt: veröffentlicht 2025-12-31T23:59:59Z, diese Quelle hat bereits ein Manifest "
       "vom 2026-01-01T00:00:00Z geliefert"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.source + " " + s.published);
    auto err = acceptPublication(record, s.source, s.published);
    if (s.error.empty()) {
      EXPECT_THAT(err, Succeeded());
    } else {
      EXPECT_THAT(err, FailedWith(s.error));
    }
  }
  EXPECT_EQ(testing_support::readText(record),
            "{\n  \"" + a + "\": \"2026-04-01T10:00:00Z\",\n  \"" + b + "\": \"2026-01-01T00:00:00Z\"\n}\n");
}

TEST(AcceptPublication, AnUnreadableRecordLocksNobodyOut) {
  testing_support::TempDir dir;
  const auto record = dir / kPublicationRecordName;
  for (const char* content : {"kaputt", "[]", "{\"s\": 7}", "{\"s\": \"gestern\"}"}) {
    SCOPED_TRACE(content);
    ASSERT_THAT(base::writeFile(record, content), Succeeded());
    EXPECT_THAT(acceptPublication(record, "s", "2026-01-01T00:00:00Z"), Succeeded());
    EXPECT_THAT(acceptPublication(record, "s", "2025-01-01T00:00:00Z"), testing::Not(Succeeded()));
  }
  // A record that cannot be written keeps the manifest.
  const auto blocked = dir / "datei" / kPublicationRecordName;
  ASSERT_THAT(base::writeFile(dir / "datei", "x"), Succeeded());
  EXPECT_THAT(acceptPublication(blocked, "s", "2026-01-01T00:00:00Z"), Succeeded());
}

}  // namespace
}  // namespace update
