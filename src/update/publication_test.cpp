#include "update/publication.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/quote.h"
#include "support/error_matchers.h"
#include "support/read_text.h"
#include "support/sha256_hex.h"
#include "support/temp_dir.h"

namespace update {
namespace {

using testing_support::FailedWith;
using testing_support::Succeeded;

// The launcher's clock in these tests.
const std::int64_t kNow = *parsePublicationTime("2026-12-17T12:00:00Z");
constexpr std::int64_t kMinute = 60;

std::string stale(const std::string& published, const std::string& newest, bool another = false) {
  return "Veraltetes Manifest abgelehnt: veröffentlicht " + published + ", diese Quelle hat bereits ein " +
         (another ? "anderes " : "") + "Manifest vom " + newest + " geliefert";
}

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
  EXPECT_EQ(parsePublicationTime("2025-12-15T09:30:00Z"), 1765791000);
  EXPECT_EQ(formatPublicationTime(*parsePublicationTime("9999-12-31T23:59:59Z")), "9999-12-31T23:59:59Z");
}

struct Step {
  std::string source, published, manifest, error;
  std::int64_t now = kNow;
};

void run(const std::filesystem::path& record, const std::vector<Step>& steps) {
  for (const auto& s : steps) {
    SCOPED_TRACE(s.source + " " + s.published + " " + s.manifest + " at " + formatPublicationTime(s.now));
    auto err = acceptPublication(record, s.source, s.published, s.manifest, s.now);
    if (s.error.empty()) {
      EXPECT_THAT(err, Succeeded());
    } else {
      EXPECT_THAT(err, FailedWith(s.error));
    }
  }
}

nlohmann::json entry(const std::string& published, const std::string& manifest) {
  return {{"published", published}, {"sha256", testing_support::sha256Hex(manifest)}};
}

// One source's history, step by step: what each manifest meets and what the record keeps.
TEST(AcceptPublication, RefusesWhatIsOlderThanTheNewestAcceptedPerSource) {
  testing_support::TempDir dir;
  const auto record = dir / "config" / kPublicationRecordName;  // folder made on first write
  const std::string a = "https://updates.test/manifest.json", b = "http://lan.test:8088/manifest.json";
  run(record,
      {
          {a, "", "untimed"},  // untimed while nothing is known: a release of an older publisher
          {a, "2026-03-01T10:00:00Z", "march"},
          {a, "2026-03-01T10:00:00Z", "march"},  // the same manifest again
          // Another manifest of the same second is a replay as well.
          {a, "2026-03-01T10:00:00Z", "march, other", stale("2026-03-01T10:00:00Z", "2026-03-01T10:00:00Z", true)},
          {a, "2026-02-01T10:00:00Z", "february", stale("2026-02-01T10:00:00Z", "2026-03-01T10:00:00Z")},
          {a, "", "untimed",
           "Manifest ohne Veröffentlichungszeit abgelehnt: diese Quelle hat bereits ein Manifest vom "
           "2026-03-01T10:00:00Z geliefert"},
          {b, "2026-01-01T00:00:00Z", "lan"},    // each source on its own
          {a, "2026-04-01T10:00:00Z", "april"},  // a deliberate roll-back is a newer manifest
          {a, "2026-03-01T10:00:00Z", "march", stale("2026-03-01T10:00:00Z", "2026-04-01T10:00:00Z")},
          {b, "2025-12-31T23:59:59Z", "lan, old", stale("2025-12-31T23:59:59Z", "2026-01-01T00:00:00Z")},
      });
  EXPECT_EQ(nlohmann::json::parse(testing_support::readText(record)),
            nlohmann::json({{a, entry("2026-04-01T10:00:00Z", "april")}, {b, entry("2026-01-01T00:00:00Z", "lan")}}));
}

// A time far ahead, written by mistake, is taken, but the record keeps no more than the
// launcher's clock plus the tolerance: the releases that follow at real times count,
// and replays of what came before the mistake stay refused.
TEST(AcceptPublication, AManifestFromTheFutureDoesNotFreezeTheSource) {
  testing_support::TempDir dir;
  const auto record = dir / kPublicationRecordName;
  const std::string s = "https://updates.test/manifest.json";
  const std::string held = formatPublicationTime(kNow + kPublicationClockTolerance);
  for (const std::string future : {"2099-01-01T00:00:00Z", "9999-12-31T23:59:59Z"}) {
    SCOPED_TRACE(future);
    std::filesystem::remove(record);
    run(record, {
                    {s, "2026-12-01T08:00:00Z", "december"},
                    {s, future, "mistake"},
                    {s, future, "mistake"},  // fetched again, it still counts
                    {s, "2026-12-01T08:00:00Z", "december", stale("2026-12-01T08:00:00Z", held)},
                });
    EXPECT_EQ(nlohmann::json::parse(testing_support::readText(record)), nlohmann::json({{s, {{"published", held}}}}));
    run(record, {
                    // The next real release, with the clock that has moved on meanwhile.
                    {s, "2026-12-17T12:10:00Z", "fixed", "", kNow + 10 * kMinute},
                    {s, "2026-12-17T12:10:00Z", "fixed", "", kNow + 11 * kMinute},
                    {s, "2026-12-17T12:10:00Z", "fixed, other",
                     stale("2026-12-17T12:10:00Z", "2026-12-17T12:10:00Z", true), kNow + 11 * kMinute},
                });
    EXPECT_EQ(nlohmann::json::parse(testing_support::readText(record)),
              nlohmann::json({{s, entry("2026-12-17T12:10:00Z", "fixed")}}));
  }

  // A publisher's clock a little ahead of the launcher's: that manifest's own time is kept.
  run(record, {{s, "2026-12-17T12:14:00Z", "ahead", "", kNow + 10 * kMinute},
               {s, "2026-12-17T12:14:00Z", "ahead, other", stale("2026-12-17T12:14:00Z", "2026-12-17T12:14:00Z", true),
                kNow + 10 * kMinute}});
}

// What earlier launchers wrote: the time alone per source. It still counts, and the first
// manifest of that time adds its digest. A time far ahead in it, which they recorded as it
// came, counts as none: it would refuse every release for good.
TEST(AcceptPublication, RecordsOfEarlierLaunchersKeepCounting) {
  testing_support::TempDir dir;
  const auto record = dir / kPublicationRecordName;
  ASSERT_THAT(base::writeFile(record, R"({"a": "2026-06-01T00:00:00Z", "b": "2099-01-01T00:00:00Z"})"), Succeeded());
  run(record,
      {
          {"a", "2026-05-01T00:00:00Z", "may", stale("2026-05-01T00:00:00Z", "2026-06-01T00:00:00Z")},
          {"a", "2026-06-01T00:00:00Z", "june"},
          {"a", "2026-06-01T00:00:00Z", "june"},
          {"a", "2026-06-01T00:00:00Z", "june, other", stale("2026-06-01T00:00:00Z", "2026-06-01T00:00:00Z", true)},
          {"b", "2026-12-17T09:00:00Z", "today"},
          {"b", "2026-12-16T09:00:00Z", "yesterday", stale("2026-12-16T09:00:00Z", "2026-12-17T09:00:00Z")},
      });
  EXPECT_EQ(
      nlohmann::json::parse(testing_support::readText(record)),
      nlohmann::json({{"a", entry("2026-06-01T00:00:00Z", "june")}, {"b", entry("2026-12-17T09:00:00Z", "today")}}));

  // What a clock a year ahead let in holds nobody back once the clock is put right.
  run(record, {{"a", "2027-12-17T11:00:00Z", "a year ahead", "", kNow + 365 * 24 * 60 * kMinute},
               {"a", "2026-12-17T11:30:00Z", "put right"},
               {"a", "2026-12-17T11:00:00Z", "before", stale("2026-12-17T11:00:00Z", "2026-12-17T11:30:00Z")}});
}

TEST(AcceptPublication, AnUnreadableRecordLocksNobodyOut) {
  testing_support::TempDir dir;
  const auto record = dir / kPublicationRecordName;
  for (const char* content : {"kaputt", "[]", "{\"s\": 7}", "{\"s\": \"gestern\"}", "{\"s\": {\"published\": 7}}",
                              "{\"s\": {\"sha256\": \"ab\"}}", "{\"s\": [\"2027-01-01T00:00:00Z\"]}"}) {
    SCOPED_TRACE(content);
    ASSERT_THAT(base::writeFile(record, content), Succeeded());
    EXPECT_THAT(acceptPublication(record, "s", "2026-01-01T00:00:00Z", "m", kNow), Succeeded());
    EXPECT_THAT(acceptPublication(record, "s", "2025-01-01T00:00:00Z", "m", kNow), testing::Not(Succeeded()));
  }
  // A record that cannot be written keeps the manifest.
  const auto blocked = dir / "datei" / kPublicationRecordName;
  ASSERT_THAT(base::writeFile(dir / "datei", "x"), Succeeded());
  EXPECT_THAT(acceptPublication(blocked, "s", "2026-01-01T00:00:00Z", "m", kNow), Succeeded());
}

}  // namespace
}  // namespace update
