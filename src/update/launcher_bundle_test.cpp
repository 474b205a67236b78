/*
 * Drives CheckLauncherBundle over a table of cases, each building an unpacked archive in its own
 * TempDir through an arrange callback. put writes one file with an exact mode, and bundle lays out
 * a complete bundle with it. Every case then expects either the bundle path back or one exact
 * message, plus whether base::isNotExist holds for that error. Arrangers that break something
 * build a whole bundle first and then change one part, so only that part is wrong.
 */
#include "update/launcher_bundle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "base/files.h"
#include "support/error_matchers.h"
#include "support/temp_dir.h"

namespace update {
namespace {

using testing_support::FailedWith;
using testing_support::Succeeded;
using testing_support::TempDir;

// Creates the missing parent folders, then writes a small shell script; an ASSERT in a void helper
// returns only from put, so the calling case keeps running after a failed write.
void put(const fs::path& path, mode_t mode) {
  fs::create_directories(path.parent_path());
  ASSERT_THAT(base::writeFile(path, "#!/bin/sh\n", mode), Succeeded());
  // The file-creation mask must not decide what the check sees.
  fs::permissions(path, static_cast<fs::perms>(mode));
}

// A bundle as the build makes it, in `top` at the top of an unpacked archive.
void bundle(const fs::path& unpacked, const std::string& top = "ORVN Launcher.app") {
  // CheckLauncherBundle inspects only the two programs; Info.plist is written but never checked.
  put(unpacked / top / "Contents/MacOS/orvn-launcher", 0755);
  put(unpacked / top / "Contents/MacOS/orvn-updater", 0755);
  put(unpacked / top / "Contents/Info.plist", 0644);
}

TEST(LauncherBundleTest, AcceptsOnlyABundleTheUpdaterCanStartAndUpdateAgain) {
  const std::string launcher = R"("ORVN Launcher.app/Contents/MacOS/orvn-launcher")";
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> arrange;
    // The exact message expected from CheckLauncherBundle.
    std::string error;  // empty: accepted
    // Whether isNotExist must hold for the error; true only where the error carries the
    // no-such-file code.
    bool missing = false;
  } cases[] = {
      {"as built", [](const fs::path& u) { bundle(u); }, ""},
      {"an updater that is not executable is still copied and run",
       [](const fs::path& u) {
         bundle(u);
         // Accepted because the updater is checked with executable set to false, so mode 0644
         // passes.
         fs::permissions(u / "ORVN Launcher.app/Contents/MacOS/orvn-updater", static_cast<fs::perms>(0644));
       },
       ""},
      {"another top folder",
       [](const fs::path& u) {
         // The listing is sorted before it is shown, so "LIESMICH.txt" comes before "Other.app".
         bundle(u, "Other.app");
         put(u / "LIESMICH.txt", 0644);
       },
       R"(kein Ordner "ORVN Launcher.app" auf oberster Ebene (gefunden: "LIESMICH.txt", "Other.app"))", true},
      {"nothing unpacked", [](const fs::path&) {},
       R"(kein Ordner "ORVN Launcher.app" auf oberster Ebene (Archiv ist leer))", true},
      {"a file in place of the bundle", [](const fs::path& u) { put(u / "ORVN Launcher.app", 0755); },
       R"("ORVN Launcher.app" auf oberster Ebene ist kein Ordner)"},
      {"launcher missing",
       [](const fs::path& u) {
         bundle(u);
         fs::remove(u / "ORVN Launcher.app/Contents/MacOS/orvn-launcher");
       },
       "Launcher-Programm " + launcher + " fehlt im Archiv", true},
      {"launcher not executable",
       [](const fs::path& u) {
         bundle(u);
         fs::permissions(u / "ORVN Launcher.app/Contents/MacOS/orvn-launcher", static_cast<fs::perms>(0644));
       },
       "Launcher-Programm " + launcher + " ist nicht ausführbar"},
      {"launcher a folder",
       [](const fs::path& u) {
         bundle(u);
         // Removing first and then creating a folder with content in its place makes lstat report
         // a directory, so the check answers "keine Datei" and not "fehlt".
         fs::remove(u / "ORVN Launcher.app/Contents/MacOS/orvn-launcher");
         fs::create_directories(u / "ORVN Launcher.app/Contents/MacOS/orvn-launcher/bin");
       },
       "Launcher-Programm " + launcher + " ist keine Datei"},
      {"launcher a link to a program",
       [](const fs::path& u) {
         bundle(u);
         fs::rename(u / "ORVN Launcher.app/Contents/MacOS/orvn-launcher", u / "ORVN Launcher.app/Contents/echt");
         // The relative link leads from Contents/MacOS to the runnable Contents/echt; lstat sees
         // the link itself, which is not a regular file.
         fs::create_symlink("../echt", u / "ORVN Launcher.app/Contents/MacOS/orvn-launcher");
       },
       "Launcher-Programm " + launcher + " ist keine Datei"},
      {"updater missing",
       [](const fs::path& u) {
         bundle(u);
         fs::remove(u / "ORVN Launcher.app/Contents/MacOS/orvn-updater");
       },
       R"(Update-Helfer "ORVN Launcher.app/Contents/MacOS/orvn-updater" fehlt im Archiv)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case, so no case sees files left by another.
    TempDir tmp;
    c.arrange(tmp.path());
    auto checked = CheckLauncherBundle(tmp.path());
    if (c.error.empty()) {
      // On an unexpected failure, the message is printed with the assertion.
      ASSERT_TRUE(checked) << checked.error().text();
      EXPECT_EQ(*checked, tmp / "ORVN Launcher.app");
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_THAT(checked.error(), FailedWith(c.error));
    EXPECT_EQ(base::isNotExist(checked.error()), c.missing);
  }
}

}  // namespace
}  // namespace update
