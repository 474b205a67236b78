/*
 * Tests VerifyInstallation against a client that SetUp installs from a freshly built zip, with 26
 * files and the program marked executable. Each damage case works on its own recursive copy of
 * that install, so earlier damage never leaks into later cases. Each case checks the missing and
 * changed lists, the intact and extra counts, and damaged(). Other tests check that progress
 * reaches the total of recorded bytes, and that the check refuses a missing folder, an unparsable
 * record, a linked record, an absent record and a cancelled context.
 */
#include "update/verify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "base/files.h"
#include "support/error_matchers.h"
#include "support/read_text.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"
#include "update/install.h"

namespace update {
namespace {

namespace fs = std::filesystem;
using testing_support::FailedStartingWith;
using testing_support::Succeeded;
using testing_support::TempDir;
using testing_support::ZipBuilder;

class VerifyTest : public testing::Test {
 protected:
  void SetUp() override {
    ZipBuilder zip(root_ / "client.zip");
    zip.file("bin/game", "#!/bin/sh\necho game\n", 0644).file("data/empty.pak", "");
    // Enough files for every hashing thread to get some.
    for (int i = 0; i < 24; ++i) zip.file("data/pak" + std::to_string(i), std::string(1000 + i, 'a' + i % 26));
    zip.write();
    // The program's mode changes when it is marked: the check must not mind.
    ASSERT_THAT(InstallClientWithExecutable(root_ / "client.zip", install_, "1.0.0", "bin/game"), Succeeded());
  }

  TempDir root_;
  fs::path install_ = root_ / "client";
  // bin/game, data/empty.pak and the 24 data/pak files: 1 + 1 + 24 = 26.
  static constexpr std::size_t kFiles = 26;
};

TEST_F(VerifyTest, FindsWhatWasDamagedAndLeavesExtraFilesAlone) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    std::vector<std::string> missing, changed;
    std::size_t extra;
  } cases[] = {
      {"intact", [](const fs::path&) {}, {}, {}, 0},
      {"missing file", [](const fs::path& d) { fs::remove(d / "data/pak3"); }, {"data/pak3"}, {}, 0},
      {"missing folder", [](const fs::path& d) { fs::remove_all(d / "bin"); }, {"bin/game"}, {}, 0},
      {"longer file",
       [](const fs::path& d) { ASSERT_FALSE(base::writeFile(d / "data/pak1", std::string(1002, 'b'))); },
       {},
       {"data/pak1"},
       0},
      {"same size, other bytes",
       [](const fs::path& d) { ASSERT_FALSE(base::writeFile(d / "data/pak2", std::string(1001, 'x') + "c")); },
       {},
       {"data/pak2"},
       0},
      {"emptied file is no longer empty",
       [](const fs::path& d) { ASSERT_FALSE(base::writeFile(d / "data/empty.pak", "x")); },
       {},
       {"data/empty.pak"},
       0},
      {"link to an intact copy",
       [](const fs::path& d) {
         // The recorded path becomes a link to a copy with the same bytes, yet it is expected as
         // changed. The copy at the top of the folder is the one extra file.
         fs::copy_file(d / "data/pak4", d / "pak4-copy");
         fs::remove(d / "data/pak4");
         fs::create_symlink("../pak4-copy", d / "data/pak4");
       },
       {},
       {"data/pak4"},
       1},
      {"link to an intact copy of a folder",
       [](const fs::path& d) {
         // The folder moves outside the client folder and is linked back. Its file is then
         // expected as missing rather than changed, and the moved folder is not counted as extra.
         fs::rename(d / "bin", d.parent_path() / "bin-elsewhere");
         fs::create_directory_symlink("../bin-elsewhere", d / "bin");
       },
       {"bin/game"},
       {},
       0},
      {"folder in a file's place",
       [](const fs::path& d) {
         // A folder where a recorded file was counts as changed, not missing.
         fs::remove(d / "data/pak5");
         fs::create_directory(d / "data/pak5");
       },
       {},
       {"data/pak5"},
       0},
      {"extra files",
       [](const fs::path& d) {
         // Two unrecorded files, one at the top and one beside recorded ones: both are counted as
         // extra, and neither is reported as damage.
         ASSERT_FALSE(base::writeFile(d / "savegame", "played"));
         ASSERT_FALSE(base::writeFile(d / "data/mod.pak", "mod"));
       },
       {},
       {},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir copy;
    const fs::path dir = copy / "client";
    // Copies links as links, so a case's links reach the check unresolved, and install_ stays
    // undamaged for the cases after it.
    fs::copy(install_, dir, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    c.damage(dir);
    auto report = VerifyInstallation(base::Context::background(), dir);
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(report->missing, c.missing);
    EXPECT_EQ(report->changed, c.changed);
    // For example, "missing folder" gives 26 - 1 - 0 = 25 intact.
    EXPECT_EQ(report->intact, kFiles - c.missing.size() - c.changed.size());
    EXPECT_EQ(report->extra, c.extra);
    EXPECT_EQ(report->damaged(), !c.missing.empty() || !c.changed.empty());
  }
  // Extra files are counted, never touched.
  ASSERT_FALSE(base::writeFile(install_ / "savegame", "played"));
  // Run on install_ itself, after the loop, to show that the savegame's content survives the
  // check.
  ASSERT_TRUE(VerifyInstallation(base::Context::background(), install_));
  EXPECT_EQ(testing_support::readText(install_ / "savegame"), "played");
}

TEST_F(VerifyTest, ReportsProgressOverAllRecordedBytes) {
  std::uint64_t last = 0, total = 0;
  auto report = VerifyInstallation(base::Context::background(), install_, [&](std::uint64_t done, std::uint64_t all) {
    // done never decreases from one call to the next.
    EXPECT_GE(done, last);
    last = done;
    total = all;
  });
  ASSERT_TRUE(report) << report.error().text();
  // The 24 paks alone hold 1000 + … + 1023 = 24276 bytes, so the total must exceed 24000.
  EXPECT_GT(total, 24000u);
  EXPECT_EQ(last, total);
}

TEST_F(VerifyTest, RefusesWithoutInstallationOrRecord) {
  const auto background = base::Context::background();
  auto failure = [&](const fs::path& dir) {
    auto report = VerifyInstallation(background, dir);
    // Yields an empty error on success, so that the matcher fails visibly.
    return report ? base::Error() : report.error();
  };
  EXPECT_THAT(failure(root_ / "nowhere"), FailedStartingWith("kein installierter Client in"));

  // A truncated record: the parse error comes back wrapped under the record-reading prefix.
  ASSERT_FALSE(base::writeFile(install_ / ".orvn-index.json", "{\"format\": 1,"));
  EXPECT_THAT(failure(install_), FailedStartingWith("Dateiliste der Installation lesen: Dateiindex:"));

  // A record linked in from elsewhere is not the one the build left.
  ASSERT_FALSE(base::writeFile(root_ / "record-elsewhere", testing_support::readText(install_ / ".orvn-index.json")));
  fs::remove(install_ / ".orvn-index.json");
  // The link points to a file with the very same text, yet reading fails at open.
  fs::create_symlink(root_ / "record-elsewhere", install_ / ".orvn-index.json");
  EXPECT_THAT(failure(install_), FailedStartingWith("Dateiliste der Installation lesen: open "));

  // What an older launcher installed has no record.
  fs::remove(install_ / ".orvn-index.json");
  EXPECT_THAT(failure(install_), FailedStartingWith("keine Dateiliste der Installation in"));

  // Cancelled before the call, so VerifyInstallation must fail.
  auto [ctx, cancel] = base::withCancel(background);
  cancel();
  EXPECT_FALSE(VerifyInstallation(ctx, install_));
}

}  // namespace
}  // namespace update
