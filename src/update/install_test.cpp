#include "update/install.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <random>
#include <set>

#include "base/exchange.h"
#include "base/files.h"
#include "base/sizes.h"
#include "support/error_matchers.h"
#include "support/read_text.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"
#include "support/zip_builder.h"

namespace update {
namespace {

using testing::ElementsAre;
using testing_support::FailedStartingWith;
using testing_support::FailedWith;
using testing_support::Succeeded;
using testing_support::TempDir;
using testing_support::ZipBuilder;

TEST(InstallLayoutTest, VersionMarkerMakesAnInstallation) {
  TempDir dir;
  EXPECT_FALSE(HasInstallation(dir.path()));
  EXPECT_EQ(InstalledVersion(dir.path()), "0.0.0");

  // Game files alone are not an installation.
  ASSERT_FALSE(base::writeFile(dir / "game", "#!/bin/sh\n", 0755));
  EXPECT_FALSE(HasInstallation(dir.path()));

  ASSERT_FALSE(base::writeFile(dir / ".orvn-version", "  \n\t1.4.0-rc.2 \r\n\n"));
  EXPECT_TRUE(HasInstallation(dir.path()));
  EXPECT_EQ(InstalledVersion(dir.path()), "1.4.0-rc.2");

  // Not validated here: whatever the marker holds comes back trimmed.
  ASSERT_FALSE(base::writeFile(dir / ".orvn-version", "kaputt\n"));
  EXPECT_EQ(InstalledVersion(dir.path()), "kaputt");

  EXPECT_FALSE(HasInstallation(dir / "missing"));
  EXPECT_EQ(InstalledVersion(dir / "missing"), "0.0.0");
}

TEST(InstallLayoutTest, UnreadableMarkerIsAnInstallationWithoutVersion) {
  TempDir dir;
  // A marker that exists but cannot be read as a file; works for root as well.
  ASSERT_EQ(::mkdir((dir / ".orvn-version").c_str(), 0755), 0);
  EXPECT_TRUE(HasInstallation(dir.path()));
  EXPECT_EQ(InstalledVersion(dir.path()), "0.0.0");
}

TEST(InstallLayoutTest, MarkerIsFoundThroughLinks) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "real").c_str(), 0755), 0);
  ASSERT_FALSE(base::writeFile(dir / "real" / ".orvn-version", "2.0.0\n"));
  ASSERT_EQ(::symlink("real", (dir / "link").c_str()), 0);
  EXPECT_TRUE(HasInstallation(dir / "link"));
  EXPECT_EQ(InstalledVersion(dir / "link"), "2.0.0");

  // A dangling marker link is no installation.
  ASSERT_EQ(::symlink("nowhere", (dir / ".orvn-version").c_str()), 0);
  EXPECT_FALSE(HasInstallation(dir.path()));
}

TEST(ExecutablePathTest, ResolvesInsideTheFolder) {
  struct Case {
    const char* relative;
    const char* want;  // relative to the folder; "" for the folder itself
  } cases[] = {
      {"bin/game", "bin/game"}, {"/bin/game", "bin/game"},
      {"a/./b/../c", "a/c"},    {"a//b/", "a/b"},
      {"/../x", "x"},           {"a/..", ""},
      {"..x/y", "..x/y"},       {"a\\..\\..\\b", "a\\..\\..\\b"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    auto got = ExecutablePath(dir.path(), c.relative);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    std::string want = dir.path().string();
    if (*c.want) want += std::string("/") + c.want;
    EXPECT_EQ(got->string(), want);
  }
}

TEST(ExecutablePathTest, RefusesPathsLeavingTheFolder) {
  TempDir dir;
  for (const char* relative : {"..", "../x", "a/../../x", "a/b/../../../etc/passwd", "./../x"}) {
    SCOPED_TRACE(relative);
    auto got = ExecutablePath(dir.path(), relative);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), std::string("unsicherer Client-Pfad \"") + relative + "\"");
    EXPECT_TRUE(got.error().is(base::ErrorCode::unsafeInput));
  }
  auto empty = ExecutablePath(dir.path(), "");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text(), "Client-Artefakt enthält keinen ausführbaren Pfad");
}

TEST(ExecutablePathTest, RelativeFolderIsMadeAbsoluteAndCleaned) {
  TempDir dir;
  char* saved = ::getcwd(nullptr, 0);
  ASSERT_NE(saved, nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  auto got = ExecutablePath("game/./x/..", "bin/run");
  auto fromRoot = ExecutablePath("/", "../bin/run");
  ASSERT_EQ(::chdir(saved), 0);
  ::free(saved);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->string(), (dir / "game/bin/run").string());
  // At the root, ".." has nowhere to go and the path stays inside.
  ASSERT_TRUE(fromRoot.has_value());
  EXPECT_EQ(fromRoot->string(), "/bin/run");
}

// Everything in a folder, relative, folders marked with a trailing "/".
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    out.insert(e.path().lexically_relative(root).string() + (e.is_directory() && !e.is_symlink() ? "/" : ""));
  }
  return out;
}

using testing_support::readText;

mode_t permOf(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class InstallTest : public testing::Test {
 protected:
  void SetUp() override { savedMask_ = ::umask(022); }
  void TearDown() override {
    ::umask(savedMask_);
    detail::activationRename = &::rename;
    detail::exchangeFolders = &base::exchangePaths;
  }

  // A client archive: a program stored without execute bits and some data.
  fs::path clientArchive(const std::string& tag) {
    fs::path zip = root_ / ("client-" + tag + ".zip");
    ZipBuilder(zip)
        .file("Orvane.app/Contents/MacOS/orvane", "#!/bin/sh\necho " + tag + "\n", 0644)
        .file("data/" + tag + ".pak", "content of " + tag)
        .write();
    return zip;
  }
  // The install folder's parent holds only what the test put there: no staging left.
  std::set<std::string> parentEntries() {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(root_ / "games")) out.insert(e.path().filename().string());
    return out;
  }

  static constexpr const char* kProgram = "Orvane.app/Contents/MacOS/orvane";
  TempDir root_;
  fs::path install_ = root_ / "games/orvane";
  mode_t savedMask_ = 022;
};

TEST_F(InstallTest, FirstInstallation) {
  ASSERT_THAT(InstallClientWithExecutable(clientArchive("v1"), install_, "1.0.0", kProgram), Succeeded());
  EXPECT_EQ(permOf(install_), 0700u);
  EXPECT_EQ(permOf(root_ / "games"), 0755u);
  EXPECT_EQ(readText(install_ / ".orvn-version"), "1.0.0\n");
  EXPECT_EQ(readText(install_ / ".orvn-executable"), kProgram);
  EXPECT_EQ(permOf(install_ / ".orvn-version"), 0644u);
  EXPECT_EQ(permOf(install_ / ".orvn-executable"), 0644u);
  EXPECT_EQ(permOf(install_ / kProgram), 0755u);
  EXPECT_TRUE(HasInstallation(install_));
  EXPECT_EQ(InstalledVersion(install_), "1.0.0");
  EXPECT_THAT(parentEntries(), ElementsAre("orvane"));
  // The record is the archive's own index, whether or not one was published.
  auto built = BuildFileIndex(root_ / "client-v1.zip");
  ASSERT_TRUE(built) << built.error().text();
  EXPECT_EQ(readText(install_ / ".orvn-index.json"), formatFileIndex(*built));
}

TEST_F(InstallTest, RecordIsTheKnownIndexOrWhatUnpackingSaw) {
  const fs::path zip = clientArchive("v1");
  auto built = BuildFileIndex(zip);
  ASSERT_TRUE(built) << built.error().text();
  // Told apart from what unpacking would record by one entry's mode.
  FileIndex published = *built;
  published.entries.back().mode = 0600;
  FileIndex otherArchive = published;
  otherArchive.archiveSha256[0] ^= 1;
  // A digest the archive does not have shows that the archive is not read for one.
  Sha256Digest stated = built->archiveSha256;
  stated[5] ^= 0xff;
  FileIndex statedRecord = *built;
  statedRecord.archiveSha256 = stated;

  struct Case {
    const char* name;
    KnownArchive known;
    const FileIndex& record;
  } cases[] = {
      {"nothing known", {}, *built},
      {"the download's digest", {.sha256 = built->archiveSha256}, *built},
      {"a digest taken as it is", {.sha256 = stated}, statedRecord},
      {"the release's index", {.sha256 = built->archiveSha256, .index = &published}, published},
      {"an index without the digest", {.index = &published}, *built},
      {"an index of another archive", {.sha256 = built->archiveSha256, .index = &otherArchive}, *built},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(install_);
    ASSERT_THAT(InstallClientWithExecutable(base::Context::background(), zip, install_, "1.0.0", kProgram, {}, nullptr,
                                            c.known),
                Succeeded());
    EXPECT_EQ(readText(install_ / ".orvn-index.json"), formatFileIndex(c.record));
    EXPECT_EQ(readText(install_ / kProgram), "#!/bin/sh\necho v1\n");
  }
}

TEST_F(InstallTest, AdoptedRecordReplacesAMissingOrOtherOne) {
  ASSERT_THAT(InstallClientWithExecutable(clientArchive("v1"), install_, "1.0.0", kProgram), Succeeded());
  const fs::path staging = root_ / "staging";
  fs::create_directories(staging);
  ASSERT_THAT(base::writeFile(staging / ".orvn-index.json", "gebaut\n"), Succeeded());
  for (const bool missing : {false, true}) {
    SCOPED_TRACE(missing ? "missing" : "other");
    if (missing) fs::remove(install_ / ".orvn-index.json");
    ASSERT_THAT(AdoptRecord(staging, install_), Succeeded());
    EXPECT_EQ(readText(install_ / ".orvn-index.json"), "gebaut\n");
    EXPECT_FALSE(fs::exists(install_ / ".orvn-index.json.neu"));
  }
  EXPECT_EQ(readText(install_ / kProgram), "#!/bin/sh\necho v1\n");
}

// The temporary name is fixed and the install folder the player's: whatever lies there
// is replaced, never written through, for a client that had no record as for one that had.
TEST_F(InstallTest, AdoptedRecordIsNeverWrittenThroughWhatLiesAtItsTemporaryName) {
  ASSERT_THAT(InstallClientWithExecutable(clientArchive("v1"), install_, "1.0.0", kProgram), Succeeded());
  const fs::path staging = root_ / "staging";
  fs::create_directories(staging);
  ASSERT_THAT(base::writeFile(staging / ".orvn-index.json", "gebaut\n"), Succeeded());
  const fs::path outside = root_ / "fremd.txt";
  const fs::path next = install_ / ".orvn-index.json.neu";
  const struct {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"symbolic link", [&] { fs::create_symlink(outside, next); }},
      {"hard link", [&] { fs::create_hard_link(outside, next); }},
      {"dangling link", [&] { fs::create_symlink(root_ / "nirgends", next); }},
  };
  for (const bool hadRecord : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (hadRecord ? ", another record" : ", no record"));
      ASSERT_THAT(base::writeFile(outside, "fremd\n"), Succeeded());
      fs::remove(install_ / ".orvn-index.json");
      if (hadRecord) {
        ASSERT_THAT(base::writeFile(install_ / ".orvn-index.json", "alt\n"), Succeeded());
      }
      c.plant();
      ASSERT_THAT(AdoptRecord(staging, install_), Succeeded());
      EXPECT_EQ(readText(outside), "fremd\n");
      EXPECT_FALSE(fs::exists(root_ / "nirgends"));
      EXPECT_EQ(readText(install_ / ".orvn-index.json"), "gebaut\n");
      EXPECT_FALSE(fs::is_symlink(install_ / ".orvn-index.json"));
      EXPECT_FALSE(fs::exists(fs::symlink_status(next)));
    }
  }
}

TEST_F(InstallTest, UpdateReplacesTheOldContentAndRemovesTheBackup) {
  ASSERT_THAT(InstallClientWithExecutable(clientArchive("v1"), install_, "1.0.0", kProgram), Succeeded());
  ASSERT_THAT(base::writeFile(install_ / "savegame", "played"), Succeeded());

  ASSERT_THAT(InstallClientWithExecutable(clientArchive("v2"), install_, "2.0.0", ""), Succeeded());
  // Without an executable path: no check and no executable marker, but a version marker.
  EXPECT_THAT(tree(install_),
              ElementsAre(".orvn-index.json", ".orvn-version", "Orvane.app/", "Orvane.app/Contents/",
                          "Orvane.app/Contents/MacOS/", "Orvane.app/Contents/MacOS/orvane", "data/", "data/v2.pak"));
  EXPECT_EQ(permOf(install_ / kProgram), 0644u);
  EXPECT_EQ(InstalledVersion(install_), "2.0.0");
  EXPECT_THAT(parentEntries(), ElementsAre("orvane"));
}

TEST_F(InstallTest, StaleBackupIsDeletedNotRestored) {
  ASSERT_EQ(::mkdir((root_ / "games").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root_ / "games/orvane.previous").c_str(), 0755), 0);
  ASSERT_THAT(base::writeFile(root_ / "games/orvane.previous/.orvn-version", "0.9.0\n"), Succeeded());
  ASSERT_THAT(InstallClientWithExecutable(clientArchive("v1"), install_, "1.0.0", kProgram), Succeeded());
  EXPECT_EQ(InstalledVersion(install_), "1.0.0");
  EXPECT_THAT(parentEntries(), ElementsAre("orvane"));
}

// A file system without the exchange: the swap falls back to two renames.
base::Error refuseExchange(const fs::path& a, const fs::path&) {
  return base::pathError("exchange", a, EINVAL);
}

TEST_F(InstallTest, SwapWithoutExchangeStillReplacesTheInstallation) {
  ASSERT_THAT(InstallClientWithExecutable(clientArchive("v1"), install_, "1.0.0", kProgram), Succeeded());
  detail::exchangeFolders = &refuseExchange;
  ASSERT_THAT(InstallClientWithExecutable(clientArchive("v2"), install_, "2.0.0", kProgram), Succeeded());
  EXPECT_TRUE(fs::exists(install_ / "data/v2.pak"));
  EXPECT_FALSE(fs::exists(install_ / "data/v1.pak"));
  EXPECT_THAT(parentEntries(), ElementsAre("orvane"));
}

// An update may leave the old installation for later, so the game need not wait for its
// removal. Until then it lies under a name the sweep removes should the launcher die, with
// the exchange and with the two renames alike; afterwards it goes on request.
TEST_F(InstallTest, OldInstallationLeftForLaterIsWhatTheSweepRemoves) {
  const base::Context ctx = base::Context::background();
  fs::path old = "unset";
  ASSERT_THAT(InstallClientWithExecutable(ctx, clientArchive("v1"), install_, "1.0.0", kProgram, {}, &old),
              Succeeded());
  EXPECT_EQ(old, fs::path());  // nothing was replaced
  for (bool exchange : {true, false}) {
    SCOPED_TRACE(exchange ? "exchange" : "two renames");
    if (!exchange) detail::exchangeFolders = &refuseExchange;
    const std::string version = exchange ? "2.0.0" : "3.0.0";
    const std::string before = InstalledVersion(install_);
    ASSERT_THAT(InstallClientWithExecutable(ctx, clientArchive(version), install_, version, kProgram, {}, &old),
                Succeeded());
    EXPECT_EQ(InstalledVersion(install_), version);
    EXPECT_EQ(InstalledVersion(old), before);
    EXPECT_EQ(old.parent_path(), install_.parent_path());
    EXPECT_THAT(parentEntries(), testing::UnorderedElementsAre(old.filename().string(), "orvane"));
    auto lock = LockInstallFolder(install_.string());
    ASSERT_TRUE(lock.has_value()) << lock.error().text();
    ASSERT_THAT(SweepInstallFolder(*lock), Succeeded());
    EXPECT_THAT(parentEntries(), ElementsAre("orvane"));
    EXPECT_EQ(InstalledVersion(install_), version);
  }

  ASSERT_THAT(InstallClientWithExecutable(ctx, clientArchive("v4"), install_, "4.0.0", kProgram, {}, &old),
              Succeeded());
  ASSERT_TRUE(fs::exists(old));
  EXPECT_THAT(DiscardOldInstallation(old), Succeeded());
  EXPECT_THAT(parentEntries(), ElementsAre("orvane"));
  EXPECT_THAT(DiscardOldInstallation({}), Succeeded());
}

// Where the activation rename fails, the restoring rename meets this.
fs::path gBlockRestoreAt;

TEST_F(InstallTest, FailedActivationPutsTheOldInstallationBack) {
  ASSERT_THAT(InstallClientWithExecutable(clientArchive("v1"), install_, "1.0.0", kProgram), Succeeded());
  auto before = tree(install_);

  // An exchange that fails for another reason changes nothing.
  detail::exchangeFolders = [](const fs::path& a, const fs::path&) { return base::pathError("exchange", a, EXDEV); };
  auto err = InstallClientWithExecutable(clientArchive("v2"), install_, "2.0.0", kProgram);
  EXPECT_THAT(err, FailedStartingWith("neuen Client aktivieren: exchange "));
  EXPECT_TRUE(base::hasCode(err, std::errc::cross_device_link));
  EXPECT_EQ(tree(install_), before);
  EXPECT_THAT(parentEntries(), ElementsAre("orvane"));

  // Two renames, the second failing: the first is undone.
  detail::exchangeFolders = &refuseExchange;
  detail::activationRename = [](const char*, const char*) {
    errno = EXDEV;
    return -1;
  };
  err = InstallClientWithExecutable(clientArchive("v2"), install_, "2.0.0", kProgram);
  EXPECT_THAT(err, FailedStartingWith("neuen Client aktivieren: rename "));
  EXPECT_TRUE(base::hasCode(err, std::errc::cross_device_link));
  EXPECT_EQ(tree(install_), before);
  EXPECT_EQ(InstalledVersion(install_), "1.0.0");
  EXPECT_THAT(parentEntries(), ElementsAre("orvane"));

  // Without an old installation there is nothing to put back.
  fs::path fresh = root_ / "games/fresh";
  EXPECT_THAT(InstallClientWithExecutable(clientArchive("v2"), fresh, "2.0.0", kProgram),
              FailedStartingWith("neuen Client aktivieren: "));
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_THAT(parentEntries(), ElementsAre("orvane"));
}

TEST_F(InstallTest, FailedRestoreReportsBothCausesAndTheNextRunRecovers) {
  ASSERT_THAT(InstallClientWithExecutable(clientArchive("v1"), install_, "1.0.0", kProgram), Succeeded());
  auto before = tree(install_);
  detail::exchangeFolders = &refuseExchange;
  gBlockRestoreAt = install_;
  // Something takes the install folder's name meanwhile, so putting the old one back fails.
  detail::activationRename = [](const char*, const char*) {
    fs::create_directories(gBlockRestoreAt / "squatter");
    errno = EXDEV;
    return -1;
  };
  auto err = InstallClientWithExecutable(clientArchive("v2"), install_, "2.0.0", kProgram);
  EXPECT_THAT(err, FailedStartingWith("neuen Client aktivieren: rename "));
  EXPECT_THAT(err.text(), testing::HasSubstr("; alte Installation wiederherstellen: rename "));
  EXPECT_THAT(err.text(), testing::HasSubstr("Directory not empty"));
  EXPECT_TRUE(base::hasCode(err, std::errc::cross_device_link));
  EXPECT_EQ(tree(root_ / "games/orvane.previous"), before);

  // Once the squatter is gone, the next run's sweep puts the backup back.
  fs::remove_all(install_);
  auto lock = LockInstallFolder(install_.string());
  ASSERT_TRUE(lock.has_value()) << lock.error().text();
  ASSERT_THAT(SweepInstallFolder(*lock), Succeeded());
  EXPECT_EQ(tree(install_), before);
  EXPECT_THAT(parentEntries(), ElementsAre("orvane"));
}

TEST_F(InstallTest, FailuresBeforeTheSwapLeaveTheInstallationUntouched) {
  ASSERT_THAT(InstallClientWithExecutable(clientArchive("v1"), install_, "1.0.0", kProgram), Succeeded());
  auto before = tree(install_);

  fs::path linked = root_ / "linked.zip";
  ZipBuilder(linked).file("a", "1").symlink("Orvane.app", "/").write();
  // Entries in the archive, folders here, where the launcher's markers must go.
  fs::path blockedVersion = root_ / "blocked-version.zip";
  ZipBuilder(blockedVersion).file(kProgram, "x").folder(".orvn-version/").write();
  fs::path blockedMarker = root_ / "blocked-marker.zip";
  ZipBuilder(blockedMarker).file(kProgram, "x").folder(".orvn-executable/").write();
  struct Case {
    fs::path archive;
    std::string executable;
    std::string want;  // the whole text, or its start when it ends with "…"
  } cases[] = {
      {clientArchive("v2"), "../x", "unsicherer Client-Pfad \"../x\""},
      {clientArchive("v2"), "a/../../x", "unsicherer Client-Pfad \"a/../../x\""},
      {clientArchive("v2"), "Orvane.app", "Spielprogramm ist keine reguläre Datei"},
      {clientArchive("v2"), "Orvane.app/missing", "Spielprogramm fehlt im Update: stat …"},
      {linked, kProgram, "symbolischer Link im ZIP ist nicht erlaubt: \"Orvane.app\""},
      {root_ / "absent.zip", kProgram, "ZIP öffnen: open …"},
      {blockedVersion, kProgram,
       "Dateiliste der Installation erstellen: ZIP-Eintrag \".orvn-version/\": Name ist dem Launcher vorbehalten"},
      {blockedMarker, kProgram,
       "Dateiliste der Installation erstellen: ZIP-Eintrag \".orvn-executable/\": Name ist dem Launcher vorbehalten"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.executable + " " + c.archive.string());
    auto err = InstallClientWithExecutable(c.archive, install_, "2.0.0", c.executable);
    if (c.want.ends_with("…")) {
      EXPECT_THAT(err, FailedStartingWith(c.want.substr(0, c.want.size() - std::string_view("…").size())));
    } else {
      EXPECT_THAT(err, FailedWith(c.want));
    }
    EXPECT_EQ(tree(install_), before);
    EXPECT_EQ(InstalledVersion(install_), "1.0.0");
    EXPECT_THAT(parentEntries(), ElementsAre("orvane"));
  }
}

TEST_F(InstallTest, FinishingAStagedTreeNeverWritesIntoFilesItShares) {
  // A staged tree may hold hard links to the installed client's files (and through them
  // to the player's own links): the markers and the program's mode must not reach them.
  const fs::path staging = root_ / "staging";
  fs::create_directories(staging / "bin");
  const fs::path shared = root_ / "installed-file";
  ASSERT_THAT(base::writeFile(shared, "installed bytes", 0644), Succeeded());
  for (const char* at : {".orvn-version", ".orvn-index.json", ".orvn-executable", "bin/game"}) {
    ASSERT_EQ(::link(shared.c_str(), (staging / at).c_str()), 0) << at;
  }
  FileIndex index;
  ASSERT_THAT(FinishStagedClient(staging, "2.0.0", "bin/game", index), Succeeded());
  EXPECT_EQ(readText(shared), "installed bytes");
  EXPECT_EQ(permOf(shared), 0644u);
  EXPECT_EQ(readText(staging / ".orvn-version"), "2.0.0\n");
  EXPECT_EQ(readText(staging / ".orvn-executable"), "bin/game");
  EXPECT_EQ(readText(staging / "bin/game"), "installed bytes");
  EXPECT_EQ(permOf(staging / "bin/game"), 0755u);
  EXPECT_EQ(fs::hard_link_count(shared), 1u);
}

TEST_F(InstallTest, AClientWhosePathsWouldNotFitBesideTheInstallFolderIsRefused) {
  // Each path fits the archive's limits, but not below this install folder and the
  // folders beside it: installed, it could never be checked, updated or repaired.
  std::string name;
  while (name.size() + 251 <= kMaxEntryPath) name += std::string(250, 'p') + "/";
  name += "f";
  fs::path deepInstall = root_.path();
  for (int i = 0; i < 7; ++i) deepInstall /= std::string(200, 'o');
  deepInstall /= "client";
  const fs::path zip = root_ / "deep.zip";
  ZipBuilder(zip).file(kProgram, "#!/bin/sh\n").file(name, "x").write();
  auto err = InstallClientWithExecutable(zip, deepInstall, "1.0.0", kProgram);
  EXPECT_THAT(err, FailedStartingWith("Pfad im Client zu lang für den Installationsordner \"" + deepInstall.string()));
  EXPECT_FALSE(HasInstallation(deepInstall));
  EXPECT_TRUE(!fs::exists(deepInstall.parent_path()) || fs::is_empty(deepInstall.parent_path()));
  // The same client fits a folder of an ordinary length.
  EXPECT_THAT(InstallClientWithExecutable(zip, install_, "1.0.0", kProgram), Succeeded());
}

TEST_F(InstallTest, CancelledRunLeavesTheInstallationUntouched) {
  ASSERT_THAT(InstallClientWithExecutable(clientArchive("v1"), install_, "1.0.0", kProgram), Succeeded());
  auto before = tree(install_);
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  cancel();
  auto err = InstallClientWithExecutable(ctx, clientArchive("v2"), install_, "2.0.0", kProgram);
  EXPECT_TRUE(base::isCancelled(err)) << err.text();
  EXPECT_EQ(tree(install_), before);
  EXPECT_THAT(parentEntries(), ElementsAre("orvane"));
}

TEST_F(InstallTest, UnpreparableParentIsReported) {
  ASSERT_THAT(base::writeFile(root_ / "games", "a file"), Succeeded());
  EXPECT_THAT(
      InstallClientWithExecutable(clientArchive("v1"), install_, "1.0.0", kProgram),
      FailedWith("Installationsverzeichnis vorbereiten: mkdir " + (root_ / "games").string() + ": Not a directory"));
}

TEST_F(InstallTest, SweepRestoresAMissingInstallationAndRemovesLeftovers) {
  const fs::path games = root_ / "games";
  const fs::path backup = games / "orvane.previous";
  auto makeInstallation = [](const fs::path& at, const std::string& version) {
    fs::create_directories(at / "data");
    ASSERT_THAT(base::writeFile(at / ".orvn-version", version + "\n"), Succeeded());
    ASSERT_THAT(base::writeFile(at / "data/x.pak", version), Succeeded());
  };
  auto leaveLeftovers = [&] {
    fs::create_directories(games / ".orvn-client-staging-a1b2c3/deep/er");
    ASSERT_THAT(base::writeFile(games / ".orvn-client-staging-a1b2c3/deep/er/f", "x"), Succeeded());
    ASSERT_THAT(base::writeFile(games / ".orvn-client-123456.zip", "PK"), Succeeded());
    ASSERT_THAT(base::writeFile(games / ".orvn-write-check-42", ""), Succeeded());
    // Not ours, or not what the names promise: kept.
    ASSERT_THAT(base::writeFile(games / "notes.txt", "mine"), Succeeded());
    ASSERT_THAT(base::writeFile(games / ".orvn-client-staging-file", "a file"), Succeeded());
    fs::create_directories(games / ".orvn-client-9.zip");
    fs::create_directories(root_ / "outside");
    ASSERT_THAT(base::writeFile(root_ / "outside/keep", "k"), Succeeded());
    fs::create_symlink(root_ / "outside", games / ".orvn-client-staging-link");
  };
  const std::set<std::string> kept = {".orvn-client-9.zip", ".orvn-client-staging-file", ".orvn-client-staging-link",
                                      "notes.txt", "orvane"};
  struct Case {
    const char* name;
    bool installed, backedUp;
    std::string want;  // version at the install folder afterwards
  } cases[] = {
      {"crash between the renames: backup restored", false, true, "1.0.0"},
      {"crash before removing the backup: backup removed", true, true, "2.0.0"},
      {"only leftovers", true, false, "2.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(games);
    fs::remove_all(root_ / "outside");
    if (c.installed) makeInstallation(install_, "2.0.0");
    if (c.backedUp) makeInstallation(backup, "1.0.0");
    leaveLeftovers();
    auto lock = LockInstallFolder(install_.string());
    ASSERT_TRUE(lock.has_value()) << lock.error().text();
    ASSERT_THAT(SweepInstallFolder(*lock), Succeeded());
    EXPECT_EQ(InstalledVersion(install_), c.want);
    EXPECT_EQ(readText(install_ / "data/x.pak"), c.want);
    EXPECT_EQ(parentEntries(), kept);
    EXPECT_TRUE(fs::exists(root_ / "outside/keep"));
  }
}

TEST_F(InstallTest, SweepKeepsOnlyARecentRecordedPartOfTheArchiveBeingInstalled) {
  const fs::path games = root_ / "games";
  const auto now = std::chrono::system_clock::now();
  const std::int64_t nowSeconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const std::string shaA(64, 'a'), shaB(64, 'b'), shaC(64, 'c'), shaD(64, 'd');
  const std::string partA = ClientPartName(shaA), partB = ClientPartName(shaB), partC = ClientPartName(shaC),
                    partD = ClientPartName(shaD);
  EXPECT_EQ(partA, ".orvn-client-part-aaaaaaaaaaaaaaaa.zip");
  EXPECT_EQ(ClientPartName(std::string(64, 'A')), partA);
  auto leaveParts = [&] {
    fs::create_directories(games);
    const auto keep = [&](const std::string& name, const std::string& sha, std::int64_t when) {
      ASSERT_THAT(base::writeFile(games / name, "PK"), Succeeded());
      ASSERT_THAT(
          WritePartRecord(
              games / name,
              {.url = "https://example.org/c.zip", .size = 10, .sha256 = sha, .validator = "\"v1\"", .when = when}),
          Succeeded());
    };
    keep(partA, shaA, nowSeconds - 3600);
    keep(partB, shaB, nowSeconds - 3600);
    keep(partC, shaC, nowSeconds - 8 * 24 * 3600);                   // older than a week
    ASSERT_THAT(base::writeFile(games / partD, "PK"), Succeeded());  // no record
    ASSERT_THAT(base::writeFile(games / (ClientPartName(std::string(64, 'e')) + ".json"), "{}"), Succeeded());
  };
  const auto withRecord = [](const std::string& part) { return std::set<std::string>{part, part + ".json"}; };
  struct Case {
    const char* name;
    std::string keepPart;
    std::set<std::string> want;
  } cases[] = {
      {"before the release is known: every recent recorded part", "",
       [&] {
         auto both = withRecord(partA);
         both.merge(withRecord(partB));
         return both;
       }()},
      {"installing A: only A's part", partA, withRecord(partA)},
      {"installing C: too old", partC, {}},
      {"installing D: no record", partD, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(games);
    leaveParts();
    auto lock = LockInstallFolder(install_.string());
    ASSERT_TRUE(lock.has_value()) << lock.error().text();
    ASSERT_THAT(SweepInstallFolder(*lock, c.keepPart, now), Succeeded());
    EXPECT_EQ(parentEntries(), c.want);
  }

  // A record that does not belong to its part's name does not keep it.
  fs::remove_all(games);
  leaveParts();
  fs::rename(games / (partB + ".json"), games / (partA + ".json"));
  auto lock = LockInstallFolder(install_.string());
  ASSERT_TRUE(lock.has_value());
  ASSERT_THAT(SweepInstallFolder(*lock, partA, now), Succeeded());
  EXPECT_EQ(parentEntries(), std::set<std::string>{});
}

// Anything but a file under a part's name would block every later download there.
// Links and FIFOs go (their names only); a folder may hold what is not ours and stays.
TEST_F(InstallTest, SweepTakesLinksAndFifosUnderPartNamesButNothingTheyLeadTo) {
  const fs::path games = root_ / "games";
  fs::create_directories(games);
  fs::create_directories(root_ / "outside");
  ASSERT_THAT(base::writeFile(root_ / "outside/keep", "k"), Succeeded());
  const std::string partA = ClientPartName(std::string(64, 'a')), partB = ClientPartName(std::string(64, 'b')),
                    partC = ClientPartName(std::string(64, 'c'));
  fs::create_symlink(root_ / "outside/keep", games / partA);
  fs::create_symlink(root_ / "outside/keep", games / (partB + ".json"));
  fs::create_symlink(root_ / "outside", games / (partC + ".json"));
  ASSERT_EQ(::mkfifo((games / partB).c_str(), 0600), 0);
  fs::create_directories(games / partC);
  ASSERT_THAT(base::writeFile(games / partC / "mine", "m"), Succeeded());
  for (const std::string& keepPart : {std::string(), partA}) {
    SCOPED_TRACE(keepPart);
    auto lock = LockInstallFolder(install_.string());
    ASSERT_TRUE(lock.has_value()) << lock.error().text();
    ASSERT_THAT(SweepInstallFolder(*lock, keepPart), Succeeded());
    EXPECT_EQ(parentEntries(), std::set<std::string>{partC});
    EXPECT_EQ(readText(games / partC / "mine"), "m");
    EXPECT_EQ(readText(root_ / "outside/keep"), "k");
  }
}

// The record's names are known in advance beside a folder others may write to.
TEST_F(InstallTest, PartRecordIsNeitherWrittenNorReadThroughALink) {
  const fs::path games = root_ / "games";
  fs::create_directories(games);
  const fs::path part = games / ClientPartName(std::string(64, 'a'));
  const fs::path outside = root_ / "fremd.json";
  const PartRecord record{
      .url = "https://example.org/c.zip", .size = 10, .sha256 = std::string(64, 'a'), .validator = "\"v1\"", .when = 7};
  for (const char* planted : {".json.tmp", ".json"}) {
    SCOPED_TRACE(planted);
    fs::remove_all(games);
    fs::create_directories(games);
    ASSERT_THAT(base::writeFile(outside, "fremd"), Succeeded());
    fs::create_symlink(outside, part.string() + planted);
    EXPECT_FALSE(ReadPartRecord(part).has_value());
    ASSERT_THAT(WritePartRecord(part, record), Succeeded());
    EXPECT_EQ(readText(outside), "fremd");
    EXPECT_FALSE(fs::is_symlink(PartRecordPath(part)));
    auto read = ReadPartRecord(part);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->validator, "\"v1\"");
    EXPECT_FALSE(fs::exists(fs::symlink_status(part.string() + ".json.tmp")));
  }

  // A record that links to a well-formed one elsewhere is not read through the link.
  fs::remove(PartRecordPath(part));
  ASSERT_THAT(WritePartRecord(root_ / "fremd.zip", record), Succeeded());
  fs::create_symlink(root_ / "fremd.zip.json", PartRecordPath(part));
  EXPECT_FALSE(ReadPartRecord(part).has_value());
}

// The validator goes into If-Range as it stands; one that is not exactly a validator
// makes the record worthless (and its part with it), an empty one belongs to a part
// that was complete.
TEST_F(InstallTest, PartRecordHoldsOnlyAValidatorThatMayGuardARange) {
  const fs::path part = root_ / ClientPartName(std::string(64, 'a'));
  const struct {
    std::string validator;
    bool read;
  } cases[] = {
      {"\"v1\"", true},
      {"Tue, 15 Dec 2026 09:30:00 GMT", true},
      {"", true},
      {"\"v1\"\r\nX-Eingeschleust: 1", false},
      {"Tue, 15 Dec 2026 09:30:00 GMT\r\nX-Eingeschleust: 1", false},
      {"W/\"v1\"", false},
      {"v1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.validator);
    ASSERT_THAT(WritePartRecord(part, {.url = "https://example.org/c.zip",
                                       .size = 10,
                                       .sha256 = std::string(64, 'a'),
                                       .validator = c.validator,
                                       .when = 7}),
                Succeeded());
    EXPECT_EQ(ReadPartRecord(part).has_value(), c.read);
  }
}

TEST_F(InstallTest, LockIsExclusiveAcrossProcessesAndDiesWithItsHolder) {
  auto first = LockInstallFolder(install_.string());
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(first->installDir(), install_);

  // Another process, and a second spelling of the same folder through a link.
  fs::create_symlink(install_, root_ / "alias");
  const pid_t child = ::fork();
  if (child == 0) {
    auto again = LockInstallFolder((root_ / "alias").string());
    const bool refused =
        !again && again.error().text() == "Es läuft bereits eine Installation im Ordner " + (root_ / "games").string();
    ::_exit(refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "second process was not refused";

  // A holder killed outright releases it through the kernel.
  first = base::fail(base::Error("released"));
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::close(ready[0]);
    auto held = LockInstallFolder(install_.string());
    if (!held) ::_exit(1);
    (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  // The holder says when it has the lock; should it fail instead, its end of the
  // pipe closes and the read returns nothing.
  ::close(ready[1]);
  char got = 0;
  const bool holds = ::read(ready[0], &got, 1) == 1;
  ::close(ready[0]);
  if (!holds) ::waitpid(holder, nullptr, 0);
  ASSERT_TRUE(holds) << "the holder did not get the lock";
  EXPECT_FALSE(LockInstallFolder(install_.string()).has_value());
  ::kill(holder, SIGKILL);
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  EXPECT_TRUE(LockInstallFolder(install_.string()).has_value());
}

// An older launcher locked a file in the parent instead. While one holds it, it is
// installing there; otherwise the file is a leftover like any other.
TEST_F(InstallTest, LockFileOfAnOlderLauncher) {
  const fs::path oldLock = root_ / "games" / ".orvn-install.lock";
  fs::create_directories(install_);
  ASSERT_THAT(base::writeFile(oldLock, ""), Succeeded());
  base::UniqueFd olderLauncher(::open(oldLock.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_EQ(::flock(olderLauncher.get(), LOCK_EX | LOCK_NB), 0);
  auto refused = LockInstallFolder(install_.string());
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error(),
              FailedWith("Es läuft bereits eine Installation im Ordner " + (root_ / "games").string()));
  EXPECT_TRUE(fs::exists(oldLock));

  olderLauncher = base::UniqueFd();
  auto lock = LockInstallFolder(install_.string());
  ASSERT_TRUE(lock.has_value()) << lock.error().text();
  ASSERT_THAT(SweepInstallFolder(*lock), Succeeded());
  EXPECT_THAT(parentEntries(), ElementsAre("orvane"));
}

TEST_F(InstallTest, LinksAndReadOnlyTrees) {
  // Each case prepares the old installation (v1 at `real`), then v2 is installed at `at`.
  struct Case {
    const char* name;
    std::function<void(const fs::path& root)> prepare;
    std::string at;         // relative to the root
    std::string real;       // where both versions live
    std::string linkStays;  // a link that must still be a link afterwards, or ""
  } cases[] = {
      {"absolute link to another drive",
       [](const fs::path& r) { fs::create_symlink(r / "drive/orvane", r / "games/orvane"); }, "games/orvane",
       "drive/orvane", "games/orvane"},
      {"relative link", [](const fs::path& r) { fs::create_symlink("../drive/orvane", r / "games/orvane"); },
       "games/orvane", "drive/orvane", "games/orvane"},
      {"chain of links",
       [](const fs::path& r) {
         fs::create_symlink(r / "drive/orvane", r / "games/middle");
         fs::create_symlink("middle", r / "games/orvane");
       },
       "games/orvane", "drive/orvane", "games/orvane"},
      {"plain folder", [](const fs::path&) {}, "drive/orvane", "drive/orvane", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "games");
    fs::remove_all(root_ / "drive");
    fs::create_directories(root_ / "games");
    fs::create_directories(root_ / "drive");
    ASSERT_THAT(InstallClientWithExecutable(clientArchive("v1"), root_ / "drive/orvane", "1.0.0", kProgram),
                Succeeded());
    c.prepare(root_.path());
    ASSERT_THAT(InstallClientWithExecutable(clientArchive("v2"), root_ / c.at, "2.0.0", kProgram), Succeeded());
    EXPECT_EQ(InstalledVersion(root_ / c.real), "2.0.0");
    EXPECT_EQ(InstalledVersion(root_ / c.at), "2.0.0");
    EXPECT_FALSE(fs::exists(root_ / c.real / "data/v1.pak"));
    if (!c.linkStays.empty()) {
      EXPECT_TRUE(fs::is_symlink(root_ / c.linkStays));
    }
    // No orphaned old client, backup or staging folder anywhere.
    for (const auto& e : fs::recursive_directory_iterator(root_.path())) {
      EXPECT_THAT(e.path().filename().string(), testing::Not(testing::HasSubstr("v1.pak"))) << e.path();
      EXPECT_THAT(e.path().filename().string(), testing::Not(testing::HasSubstr(".orvn-client-staging-")));
      EXPECT_THAT(e.path().filename().string(), testing::Not(testing::HasSubstr(".previous")));
    }
  }

  // A dangling link: the installation lands at its target and the link then works.
  fs::remove_all(root_ / "drive");
  fs::create_directories(root_ / "drive");
  fs::remove_all(install_);
  fs::create_symlink(root_ / "drive/orvane", install_);
  ASSERT_THAT(InstallClientWithExecutable(clientArchive("v3"), install_, "3.0.0", kProgram), Succeeded());
  EXPECT_TRUE(fs::is_symlink(install_));
  EXPECT_EQ(InstalledVersion(root_ / "drive/orvane"), "3.0.0");
}

// Makes every folder and file below `root` read-only, as some archives and copies leave them.
void makeReadOnly(const fs::path& root) {
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_symlink()) ::chmod(e.path().c_str(), e.is_directory() ? 0555 : 0444);
  }
  ::chmod(root.c_str(), 0555);
}

TEST_F(InstallTest, ReadOnlyOldInstallationIsRemovedAndAnImmovableOneIsAWarning) {
  // As the installation's owner without privileges: what we own is made writable and goes.
  ::chmod(root_.path().c_str(), 0755);
  const fs::path games = root_ / "games";
  fs::create_directories(games);
  ASSERT_EQ(::chown(games.c_str(), testing_support::kUnprivilegedId, testing_support::kUnprivilegedId), 0);
  const fs::path v1 = clientArchive("v1"), v2 = clientArchive("v2");
  for (const auto& zip : {v1, v2}) ::chmod(zip.c_str(), 0644);
  auto result = testing_support::asUnprivileged([&]() -> base::Error {
    if (auto err = InstallClientWithExecutable(v1, install_, "1.0.0", kProgram)) return err;
    makeReadOnly(install_);
    std::vector<std::string> warnings;
    auto err = InstallClientWithExecutable(base::Context::background(), v2, install_, "2.0.0", kProgram,
                                           [&](const base::Error& w) { warnings.push_back(w.text()); });
    if (err) return err;
    if (!warnings.empty()) return base::Error("warning: " + warnings.front());
    return {};
  });
  if (!result) GTEST_SKIP() << "cannot drop privileges to uid 65534 in this environment";
  EXPECT_EQ(*result, "");
  EXPECT_EQ(InstalledVersion(install_), "2.0.0");
  EXPECT_THAT(parentEntries(), ElementsAre("orvane"));

  // What even root cannot remove stays, with a warning; the new client is live.
  ASSERT_THAT(InstallClientWithExecutable(clientArchive("v3"), install_, "3.0.0", kProgram), Succeeded());
  const fs::path pinned = install_ / "data/v3.pak";
  if (std::system(("chattr +i '" + pinned.string() + "' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "the file system here has no immutable flag (chattr +i refused)";
  }
  std::vector<std::string> warnings;
  auto err = InstallClientWithExecutable(base::Context::background(), clientArchive("v4"), install_, "4.0.0", kProgram,
                                         [&](const base::Error& w) { warnings.push_back(w.text()); });
  // Find where the pinned file went before anything else, so the test cleans up.
  fs::path leftover;
  for (const auto& e : fs::recursive_directory_iterator(games)) {
    if (e.path().filename() == "v3.pak") leftover = e.path();
  }
  if (!leftover.empty()) (void)std::system(("chattr -i '" + leftover.string() + "'").c_str());
  EXPECT_THAT(err, Succeeded());
  EXPECT_EQ(InstalledVersion(install_), "4.0.0");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], testing::StartsWith("Client aktualisiert, Backup konnte nicht entfernt werden: remove "));
  EXPECT_THAT(warnings[0], testing::EndsWith("Operation not permitted"));
  // The rest stays as a staging folder for the next run's sweep.
  EXPECT_THAT(leftover.string(), testing::HasSubstr("/.orvn-client-staging-"));
}

// A small file system of its own for the space checks; skipped where mounting is refused.
class SmallFileSystemTest : public InstallTest {
 protected:
  void SetUp() override {
    InstallTest::SetUp();
    mount_ = root_ / "small";
    fs::create_directories(mount_);
    if (::mount("tmpfs", mount_.c_str(), "tmpfs", 0, "size=4m") != 0) {
      mount_.clear();
      GTEST_SKIP() << "cannot mount a 4 MiB tmpfs here (needs root in the initial namespace)";
    }
  }
  void TearDown() override {
    if (!mount_.empty()) ::umount2(mount_.c_str(), MNT_DETACH);
    InstallTest::TearDown();
  }
  fs::path mount_;
};

TEST_F(SmallFileSystemTest, UnpackingThatWouldNotFitIsRefusedBeforeAnythingIsWritten) {
  const fs::path target = mount_ / "games/orvane";
  ASSERT_THAT(InstallClientWithExecutable(clientArchive("v1"), target, "1.0.0", kProgram), Succeeded());
  // Compresses to almost nothing, unpacks to 6 MiB.
  const fs::path big = root_ / "big.zip";
  ZipBuilder(big).file(kProgram, "#!/bin/sh\n", 0755).file("data/big.pak", std::string(6 << 20, 'x')).write();
  auto err = InstallClientWithExecutable(big, target, "2.0.0", kProgram);
  // The archive lies elsewhere: only the unpacked files count, against what is free now.
  EXPECT_THAT(err, FailedStartingWith("Nicht genug Speicherplatz in " + (mount_ / "games").string() +
                                      ": benötigt 6 MB, frei "));
  EXPECT_TRUE(err.is(base::ErrorCode::noSpace));
  EXPECT_EQ(InstalledVersion(target), "1.0.0");
  std::set<std::string> entries;
  for (const auto& e : fs::directory_iterator(mount_ / "games")) entries.insert(e.path().filename().string());
  EXPECT_THAT(entries, ElementsAre("orvane"));

  // The direct check, as the download uses it, on both sides of the free space.
  EXPECT_THAT(CheckFreeSpace(mount_, 1 << 20), Succeeded());
  EXPECT_THAT(CheckFreeSpace(mount_, 5 << 20),
              FailedStartingWith("Nicht genug Speicherplatz in " + mount_.string() + ": benötigt 5 MB, frei "));
}

// The download on the same file system left too little for the unpacked files: the
// refusal names the whole need and the space there was before the download, not
// what the download left.
TEST_F(SmallFileSystemTest, RefusalCountsTheDownloadIntoNeedAndFreeSpace) {
  const fs::path target = mount_ / "games/orvane";
  fs::create_directories(target.parent_path());
  const fs::path archive = target.parent_path() / "client.zip";
  // 2 MiB stored noise, unpacking to the same again: the 4 MiB file system holds
  // the archive but not both.
  std::string noise(2 << 20, '\0');
  std::mt19937 gen(3);
  for (char& c : noise) c = static_cast<char>(gen());
  ZipBuilder(archive).file(kProgram, "#!/bin/sh\n", 0755).file("data/noise.pak", noise, 0644, ZIP_CM_STORE).write();
  struct statvfs vs {};
  ASSERT_EQ(::statvfs(mount_.c_str(), &vs), 0);
  const std::uint64_t before = static_cast<std::uint64_t>(vs.f_bavail) * vs.f_frsize + fs::file_size(archive);

  auto err = InstallClientWithExecutable(archive, target, "1.0.0", kProgram);
  EXPECT_THAT(err,
              FailedStartingWith("Nicht genug Speicherplatz in " + target.parent_path().string() +
                                 ": benötigt 4 MB (Download 2 MB, entpackt 2 MB), frei " + base::formatSize(before)));
  EXPECT_TRUE(err.is(base::ErrorCode::noSpace));
  EXPECT_FALSE(fs::exists(target));
}

}  // namespace
}  // namespace update
