#include "update/install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "base/files.h"
#include "support/error_matchers.h"
#include "support/read_text.h"
#include "support/temp_dir.h"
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
}

TEST_F(InstallTest, UpdateReplacesTheOldContentAndRemovesTheBackup) {
  ASSERT_THAT(InstallClientWithExecutable(clientArchive("v1"), install_, "1.0.0", kProgram), Succeeded());
  ASSERT_THAT(base::writeFile(install_ / "savegame", "played"), Succeeded());

  ASSERT_THAT(InstallClientWithExecutable(clientArchive("v2"), install_, "2.0.0", ""), Succeeded());
  // Without an executable path: no check and no executable marker, but a version marker.
  EXPECT_THAT(tree(install_),
              ElementsAre(".orvn-version", "Orvane.app/", "Orvane.app/Contents/", "Orvane.app/Contents/MacOS/",
                          "Orvane.app/Contents/MacOS/orvane", "data/", "data/v2.pak"));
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

TEST_F(InstallTest, FailedActivationPutsTheOldInstallationBack) {
  ASSERT_THAT(InstallClientWithExecutable(clientArchive("v1"), install_, "1.0.0", kProgram), Succeeded());
  auto before = tree(install_);
  detail::activationRename = [](const char*, const char*) {
    errno = EXDEV;
    return -1;
  };
  auto err = InstallClientWithExecutable(clientArchive("v2"), install_, "2.0.0", kProgram);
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

TEST_F(InstallTest, FailuresBeforeTheSwapLeaveTheInstallationUntouched) {
  ASSERT_THAT(InstallClientWithExecutable(clientArchive("v1"), install_, "1.0.0", kProgram), Succeeded());
  auto before = tree(install_);

  fs::path linked = root_ / "linked.zip";
  ZipBuilder(linked).file("a", "1").symlink("Orvane.app", "/").write();
  // Folders in the archive where the markers must go.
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
      {blockedVersion, kProgram, "Versionsdatei schreiben: open …"},
      {blockedMarker, kProgram, "open …"},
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

TEST_F(InstallTest, UnpreparableParentIsReported) {
  ASSERT_THAT(base::writeFile(root_ / "games", "a file"), Succeeded());
  EXPECT_THAT(
      InstallClientWithExecutable(clientArchive("v1"), install_, "1.0.0", kProgram),
      FailedWith("Installationsverzeichnis vorbereiten: mkdir " + (root_ / "games").string() + ": Not a directory"));
}

}  // namespace
}  // namespace update
