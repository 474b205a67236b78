/*
 * Checks the path rules against fixed inputs: normalizePath and unescapeShell through tables,
 * userConfigDir under set, unset and relative environment values, launcherExecutable against
 * /proc/self/exe, and checkInstallTarget on real folders in a temporary directory. ScopedEnv pins
 * HOME and XDG_CONFIG_HOME for each case, and TempDir gives each test its own folders.
 * asUnprivileged repeats checks as a user without write rights, to reach the permission errors.
 */
#include "launcher/core/paths.h"

#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "base/files.h"
#include "support/error_matchers.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using testing::StartsWith;
using testing_support::FailedStartingWith;
using testing_support::FailedWith;
using testing_support::ScopedEnv;
using testing_support::Succeeded;
using testing_support::TempDir;
using testing_support::asUnprivileged;

TEST(NormalizePath, TypedAndPastedFolders) {
  ScopedEnv home("HOME", "/home/pilot");
  // The base has a blank inside it, and relative inputs show that it is joined as it stands; three
  // ".." steps up from it reach "/Applications".
  const std::string bundle = "/Applications/ORVN Launcher.app/Contents/MacOS";
  struct Case {
    std::string input;
    std::string want;  // empty: an error is expected
    // A Windows-style "C:\Spiele" loses its backslash and stays relative under the base. "~other"
    // is not a home reference. Mismatched quotes and a lone quote are kept as name characters.
    // "\~/escaped" still expands, because escapes are removed before the tilde check.
    std::string error = {};
  } cases[] = {
      {"  '/Spiele/Orvane'  ", "/Spiele/Orvane"},
      {"\t\"/Spiele/Orvane Client/\"\n", "/Spiele/Orvane Client"},
      {"\xC2\xA0/pasted\xE2\x80\x83", "/pasted"},
      {"/Users/pilot/Meine\\ Spiele/Orvane", "/Users/pilot/Meine Spiele/Orvane"},
      {"/a\\\\b", "/a\\b"},
      {"/ende\\", "/ende"},
      {"~", "/home/pilot"},
      {"~/Games/../Spiele", "/home/pilot/Spiele"},
      {"'~/quoted dir'", "/home/pilot/quoted dir"},
      {"\\~/escaped", "/home/pilot/escaped"},
      {"~other", bundle + "/~other"},
      {"~other/x", bundle + "/~other/x"},
      {"client", bundle + "/client"},
      {"../../../Spiele", "/Applications/Spiele"},
      {"C:\\Spiele", bundle + "/C:Spiele"},
      {"/../../etc/./x//y/", "/etc/x/y"},
      {"'mixed\"", bundle + "/'mixed\""},
      {"\"\"", "", "leerer Pfad"},
      {"''", "", "leerer Pfad"},
      {"   ", "", "leerer Pfad"},
      {"\"", bundle + "/\""},
      {"\\", "", "leerer Pfad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto got = normalizePath(c.input, bundle);
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().text(), c.error);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// With HOME unset, only input that starts with a tilde fails, and the error carries the wrapped
// cause text.
TEST(NormalizePath, HomeAndWorkingFolderFallbacks) {
  {
    ScopedEnv home("HOME", std::nullopt);
    auto got = normalizePath("~/x", "/base");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), "Home-Verzeichnis bestimmen: $HOME is not defined");
    // Without a tilde the home folder is not needed.
    EXPECT_EQ(normalizePath("x", "/base").value_or(""), "/base/x");
  }
  // Only an empty base leaves a relative result, which the working folder completes.
  EXPECT_EQ(normalizePath("sub/dir", "").value_or(""), (fs::current_path() / "sub/dir").string());
}

TEST(UnescapeShell, DropsEscapingBackslashes) {
  // Each backslash takes the next byte literally, so three backslashes and a blank leave one
  // backslash and the blank. A backslash before a multi-byte character leaves that character
  // whole.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"plain", "plain"},           {"a\\ b", "a b"},     {"a\\\\b", "a\\b"}, {"a\\\\\\ b", "a\\ b"},
      {"end\\", "end"}, {"\\\xC3\xA4\\", "\xC3\xA4"}, {"\\\\\\\\", "\\\\"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(unescapeShell(in), want);
  }
}

TEST(ConfigFolders, UserConfigDirFollowsTheDesktopConventions) {
  struct Case {
    std::optional<std::string> xdg, home;
    std::string want;
  } cases[] = {
      {"/xdg/config", "/home/p", "/xdg/config"},
      {"relative/config", "/home/p", "/home/p/.config"},
      {"", "/home/p/", "/home/p/.config"},
      {std::nullopt, "/home/p", "/home/p/.config"},
      {"relative", std::nullopt, ""},
      {std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xdg.value_or("<unset>") + " " + c.home.value_or("<unset>"));
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    auto got = userConfigDir();
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), "Konfigurationsordner unbekannt: weder $XDG_CONFIG_HOME noch $HOME ist gesetzt");
    } else {
      EXPECT_EQ(got.value_or("<error>"), c.want);
    }
  }
}

TEST(ConfigFolders, LauncherExecutableIsThisProgram) {
  auto exe = launcherExecutable();
  ASSERT_TRUE(exe.has_value()) << exe.error().text();
  EXPECT_TRUE(exe->starts_with('/'));
  // fs::equivalent compares the files themselves, so the returned path must name the running test
  // binary, not just look absolute.
  EXPECT_TRUE(fs::equivalent(*exe, "/proc/self/exe"));
  EXPECT_EQ(fs::path(*exe).filename(), "launcher_config_test");
}

// ASSERT_THAT is allowed here because touch returns void; a failure ends only this helper, not the
// calling test.
void touch(const fs::path& p) {
  ASSERT_THAT(base::writeFile(p, ""), Succeeded());
}

TEST(CheckInstallTarget, AcceptsNewEmptyAndInstalledFolders) {
  TempDir tmp;
  fs::create_directories(tmp / "empty");
  fs::create_directories(tmp / "finder");
  touch(tmp / "finder" / ".DS_Store");
  touch(tmp / "finder" / "Thumbs.db");
  touch(tmp / "finder" / "desktop.ini");
  fs::create_directories(tmp / "installed" / "data");
  touch(tmp / "installed" / ".orvn-version");

  // The finder folder holds only ignorable entries. "neu/tief/client" does not exist yet, so only
  // its missing parents are involved.
  for (const char* name : {"empty", "finder", "installed", "neu/tief/client"}) {
    SCOPED_TRACE(name);
    EXPECT_THAT(checkInstallTarget((tmp / name).string()), Succeeded());
  }
  // The parent of a new folder is created, the folder itself is not, and no probe remains.
  EXPECT_TRUE(fs::is_directory(tmp / "neu" / "tief"));
  EXPECT_FALSE(fs::exists(tmp / "neu" / "tief" / "client"));
  EXPECT_TRUE(fs::is_empty(tmp / "neu" / "tief"));
  // Probe files start with ".orvn-write-check-"; none may be left next to the tested folders.
  for (const auto& e : fs::directory_iterator(tmp.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".orvn-write-check-")) << e.path();
  }
  // The created parent must be readable by others, in line with the 0755 mode ensureWritableParent
  // uses.
  EXPECT_EQ(fs::status(tmp / "neu").permissions() & fs::perms::others_read, fs::perms::others_read);
}

TEST(CheckInstallTarget, RefusesWhatCannotBecomeAnInstallFolder) {
  TempDir tmp;
  const std::string root = tmp.path().string();
  fs::create_directories(tmp / "docs");
  touch(tmp / "docs" / "brief.txt");
  fs::create_directories(tmp / "case");
  // Ignorable names are matched with case, so the lower-case ".ds_store" makes this folder
  // non-empty.
  touch(tmp / "case" / ".ds_store");
  touch(tmp / "file");

  EXPECT_THAT(checkInstallTarget(root + "/docs"),
              FailedWith(root +
                         "/docs ist nicht leer und enthält keine ORVN-Installation. Bitte einen leeren oder "
                         "neuen Ordner wählen, zum Beispiel " +
                         root + "/docs/client"));
  EXPECT_THAT(checkInstallTarget(root + "/case"), FailedStartingWith(root + "/case ist nicht leer"));
  EXPECT_THAT(checkInstallTarget(root + "/file"), FailedWith(root + "/file ist eine Datei, kein Ordner"));
  // Below a regular file, stat fails with ENOTDIR rather than ENOENT, so the error keeps that code
  // and never reaches the parent check.
  auto under = checkInstallTarget(root + "/file/sub");
  EXPECT_THAT(under, FailedWith(root + "/file/sub prüfen: stat " + root + "/file/sub: Not a directory"));
  EXPECT_TRUE(base::hasCode(under, std::errc::not_a_directory));
  EXPECT_THAT(checkInstallTarget(root + "/file/sub/x"), FailedStartingWith(root + "/file/sub/x prüfen: "));
  EXPECT_THAT(ensureWritableParent(root + "/file/x"),
              FailedWith("Ordner " + root + "/file anlegen: mkdir " + root + "/file: Not a directory"));
}

TEST(CheckInstallTarget, ParentWithoutWritePermission) {
  TempDir tmp;
  // The unprivileged user must reach the folders, but may write none of them.
  fs::permissions(tmp.path(), static_cast<fs::perms>(0755));
  fs::create_directories(tmp / "locked");
  // 0555 lets the unprivileged user enter and list the folder, but not create the probe inside it.
  fs::permissions(tmp / "locked", static_cast<fs::perms>(0555));
  const std::string locked = (tmp / "locked").string();

  auto probe = asUnprivileged([&] { return checkInstallTarget(locked + "/client"); });
  // asUnprivileged returns nothing when the privilege drop fails, which skips the test instead of
  // failing it.
  if (!probe) GTEST_SKIP() << "cannot drop privileges to uid 65534 in this environment";
  EXPECT_THAT(*probe, StartsWith("keine Schreibrechte in " + locked + ": open " + locked + "/.orvn-write-check-"));
  EXPECT_THAT(*probe, testing::EndsWith(": Permission denied"));

  auto create = asUnprivileged([&] { return checkInstallTarget(locked + "/neu/client"); });
  ASSERT_TRUE(create.has_value());
  EXPECT_EQ(*create, "Ordner " + locked + "/neu anlegen: mkdir " + locked + "/neu: Permission denied");

  // 0311 allows entering but not listing, so the emptiness check fails at opendir before any probe
  // is tried.
  fs::permissions(tmp / "locked", static_cast<fs::perms>(0311));
  auto unreadable = asUnprivileged([&] { return checkInstallTarget(locked); });
  ASSERT_TRUE(unreadable.has_value());
  EXPECT_EQ(*unreadable, locked + " lesen: open " + locked + ": Permission denied");
  // None of the refused attempts left a folder or a probe behind.
  EXPECT_TRUE(fs::is_empty(tmp / "locked"));
}

}  // namespace
}  // namespace launcher
