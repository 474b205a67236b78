/*
 * Checks that the German texts for repairs, delta updates and intact installations choose singular
 * or plural verbs and nouns to match the file counts. One test builds summaries with fixed byte
 * sizes, compares each produced text with the expected one, and sets the size units to
 * germanMegabytes at the end.
 */
#include "launcher/core/update_flow.h"

#include <gtest/gtest.h>

#include "base/sizes.h"

namespace launcher {
namespace {

TEST(UpdateFlowTexts, VerbsAndNounsAgreeWithTheCounts) {
  // Decimal units make 4'000'000 and 622'000'000 bytes read as "4 MB" and "622 MB" in every
  // expected text.
  base::setSizeUnits(base::SizeUnits::decimal);
  // Only the counts vary: summary(1, 3) is one changed file of three, which takes "fehlt" and
  // "ist".
  const auto summary = [](std::size_t changed, std::size_t files) {
    return update::DeltaSummary{
        .files = files, .changedFiles = changed, .fetchBytes = 4'000'000, .archiveBytes = 622'000'000};
  };
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {repairPlanText(summary(1, 3)),
       "Reparatur: 1 von 3 Dateien fehlt oder ist beschädigt, es werden 4 MB statt 622 MB geladen."},
      {repairPlanText(summary(2, 3)),
       "Reparatur: 2 von 3 Dateien fehlen oder sind beschädigt, es werden 4 MB statt 622 MB geladen."},
      {repairDoneText(summary(1, 3)),
       "Reparatur: 1 von 3 Dateien fehlte oder war beschädigt, 4 MB statt 622 MB geladen."},
      {repairDoneText(summary(30, 3004)),
       "Reparatur: 30 von 3004 Dateien fehlten oder waren beschädigt, 4 MB statt 622 MB geladen."},
      {repairDoneText(summary(1, 1)),
       "Reparatur: 1 von 1 Datei fehlte oder war beschädigt, 4 MB statt 622 MB geladen."},
      {deltaPlanText(summary(1, 3)), "Delta-Update: 1 von 3 Dateien geändert, es werden 4 MB statt 622 MB geladen."},
      {deltaDoneText(summary(0, 1)), "Delta-Update: 0 von 1 Datei geändert, 4 MB statt 622 MB geladen."},
      {intactText(summary(0, 3004)), "Alle 3004 Dateien sind intakt, es wurde nichts geladen."},
      {intactText(summary(0, 1)), "Die einzige Datei ist intakt, es wurde nichts geladen."},
  };
  for (const auto& c : cases) {
    // A failure then names the expected text, so the failing case can be told apart.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.got, c.want);
  }
  base::setSizeUnits(base::SizeUnits::germanMegabytes);
}

}  // namespace
}  // namespace launcher
