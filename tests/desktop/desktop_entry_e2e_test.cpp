// The launcher's own entry in the user's application menu: the real window, started from
// an application folder that the player then moves, on a private X display and session bus.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "build_config.h"
#include "support/graphical_session.h"
#include "support/read_text.h"
#include "support/run_process.h"
#include "support/temp_dir.h"
#include "support/window_env.h"
// After gtest: the X headers define names such as None and Bool.
#include "support/x_windows.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing_support::readText;

constexpr char kTitle[] = "Orvane \u00B7 Flight Operations";

ino_t inode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The class part of the window's WM_CLASS, which docks match against StartupWMClass.
std::string windowClass(Window w) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return "";
  XClassHint hint{};
  std::string cls;
  if (XGetClassHint(dpy, w, &hint)) {
    cls = hint.res_class ? hint.res_class : "";
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
  }
  XCloseDisplay(dpy);
  return cls;
}

// Every file below `dir` with its content, for "nothing else was touched".
std::map<std::string, std::string> filesBelow(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) files[fs::relative(e.path(), dir).string()] = readText(e.path());
  }
  return files;
}

class DesktopEntryTest : public ::testing::Test {
 protected:
  testing_support::GraphicalSession session;
  testing_support::TempDir tmp;
  testing_support::XDisplay x;
  fs::path home = tmp / "home";
  fs::path data = tmp / "daten";
  fs::path entry = data / "applications" / (std::string(build::kInstanceID) + ".desktop");
  fs::path launcherErr = tmp / "launcher.err";

  void SetUp() override {
    ASSERT_TRUE(x) << "no X display";
    fs::create_directories(home / ".config");
    fs::create_directories(data / "applications");
    fs::create_directories(data / "icons/hicolor/48x48/apps");
    std::ofstream(data / "applications/anderes.desktop") << "[Desktop Entry]\nName=Anderes\n";
    std::ofstream(data / "icons/hicolor/48x48/apps/anderes.png") << "png";
  }

  // Opens the window from `exe`, returns its class, and closes it again.
  std::string openAndClose(const fs::path& exe) {
    std::map<std::string, std::optional<std::string>> env = {
        {"HOME", home.string()},
        {"XDG_CONFIG_HOME", (home / ".config").string()},
        {"XDG_DATA_HOME", data.string()},
        // Nothing answers there; the window shows that the check failed.
        {"ORVN_MANIFEST_URL", "http://127.0.0.1:9/manifest.json"},
    };
    testing_support::addWindowEnvironment(env, ORVN_LSAN_SUPPRESSIONS);
    testing_support::Spawned launcher({exe.string()}, launcherErr.string(), env);
    auto win = x.waitForWindow(kTitle);
    if (!win) {
      ADD_FAILURE() << "no window: " << readText(launcherErr);
      return "";
    }
    const std::string cls = windowClass(*win);
    x.requestClose(*win);
    EXPECT_EQ(launcher.waitExit(std::chrono::seconds(20)), 0) << readText(launcherErr);
    return cls;
  }

  static fs::path bundleIn(const fs::path& folder) {
    const fs::path macos = folder / "ORVN Launcher.app/Contents/MacOS";
    fs::create_directories(macos);
    fs::copy_file(ORVN_LAUNCHER_BIN, macos / "orvn-launcher");
    return macos / "orvn-launcher";
  }
};

TEST_F(DesktopEntryTest, FollowsTheApplicationFolderAndLeavesOtherFilesAlone) {
  const auto before = filesBelow(data);

  // An installed launcher has its entry from the installation and writes none.
  const std::string installedClass = openAndClose(ORVN_LAUNCHER_BIN);
  EXPECT_EQ(filesBelow(data), before);

  const fs::path exe = bundleIn(tmp / "Meine Spiele");
  EXPECT_EQ(openAndClose(exe), installedClass);
  const std::string text = readText(entry);
  EXPECT_THAT(text, HasSubstr("\nExec=\"" + fs::canonical(exe).string() + "\"\n"));
  EXPECT_THAT(text, HasSubstr("\nStartupWMClass=" + installedClass + "\n"));
  auto valid = testing_support::runProcess({.argv = {"/usr/bin/desktop-file-validate", entry.string()}});
  EXPECT_EQ(valid.exitStatus, 0) << valid.out << valid.err << text;
  const fs::path icon = data / "icons/hicolor/256x256/apps" / (std::string(build::kInstanceID) + ".png");
  ASSERT_TRUE(fs::exists(icon));
  const ino_t iconInode = inode(icon);

  // The player moves the folder; the next start points the entry there.
  fs::rename(tmp / "Meine Spiele", tmp / "Andere Spiele");
  openAndClose(tmp / "Andere Spiele/ORVN Launcher.app/Contents/MacOS/orvn-launcher");
  EXPECT_THAT(readText(entry), HasSubstr("\nExec=\"" + fs::canonical(tmp / "Andere Spiele").string() +
                                         "/ORVN Launcher.app/Contents/MacOS/orvn-launcher\"\n"));
  EXPECT_EQ(inode(icon), iconInode) << "an unchanged icon is not written again";

  auto after = filesBelow(data);
  for (const auto& [name, content] : before) EXPECT_EQ(after[name], content) << name;
  EXPECT_EQ(readText(launcherErr).find("Menü"), std::string::npos) << readText(launcherErr);
}

}  // namespace
