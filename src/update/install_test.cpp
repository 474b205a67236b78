#include "update/install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/files.h"
#include "support/error_matchers.h"
#include "support/temp_dir.h"

namespace update {
namespace {

using testing_support::TempDir;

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
      {"bin/game", "bin/game"}, {"/bin/game", "bin/game"}, {"a/./b/../c", "a/c"}, {"a//b/", "a/b"},
      {"/../x", "x"},           {"a/..", ""},              {"..x/y", "..x/y"},    {"a\\..\\..\\b", "a\\..\\..\\b"},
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

}  // namespace
}  // namespace update
