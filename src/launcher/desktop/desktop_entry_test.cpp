/*
 * Tests the application-menu entry for the portable launcher. execArgument's quoting is checked
 * against expected Exec text and rejected inputs. A generated entry must pass
 * desktop-file-validate and be launched by GLib from a folder full of special characters.
 * Unwritable or relative paths must be refused, and refreshPortableEntry may rewrite only what
 * changed, which inode numbers reveal.
 */
#include "launcher/desktop/desktop_entry.h"

#include <gio/gdesktopappinfo.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "build_config.h"
#include "support/read_text.h"
#include "support/run_process.h"
#include "support/temp_dir.h"
#include "support/wait_state.h"

namespace launcher::desktop {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing_support::readText;

// Zero when the path cannot be stat'ed, so a missing file reads as inode 0 instead of failing the
// test here.
ino_t inode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Runs the system's desktop-file-validate, which must be installed at that path; the test expects
// it to print nothing on success.
testing_support::RunResult validate(const fs::path& entry) {
  return testing_support::runProcess({.argv = {"/usr/bin/desktop-file-validate", entry.string()}});
}

TEST(ExecArgument, QuotesAndEscapesForTheEntry) {
  const struct {
    std::string_view arg, written;
  } cases[] = {
      {"/opt/orvn", R"("/opt/orvn")"},
      {"/Spiele/ORVN Launcher.app/x", R"("/Spiele/ORVN Launcher.app/x")"},
      {R"(/a"b)", R"("/a\\"b")"},
      {"/a`b$c", R"("/a\\`b\\$c")"},
      {R"(/a\b)", R"("/a\\\\b")"},
      {"/100%/x", R"("/100%%/x")"},
      {"/Größe/'x' <y> (z) &;|*?#~", R"("/Größe/'x' <y> (z) &;|*?#~")"},
  };
  // For /a\b the quoting gives "/a\\b" and the string escaping doubles both backslashes to four; a
  // % is only doubled, and shell characters such as & or * pass unchanged inside the quotes.
  for (const auto& c : cases) EXPECT_EQ(execArgument(c.arg), c.written) << c.arg;
  // Each is refused by writableText: newline and tab are control characters, \xff never starts
  // UTF-8, \xc3 is cut off, and \xc0\xaf is an overlong form.
  for (std::string_view bad : {std::string_view("/a\nb"), std::string_view("/a\tb"), std::string_view("/a\xff"),
                               std::string_view("/a\xc3"), std::string_view("/a\xc0\xaf")}) {
    EXPECT_EQ(execArgument(bad), "") << testing::PrintToString(bad);
  }
}

// The written entry as a desktop reads it: GLib's parser finds the launcher at a path full
// of characters that the Exec rules treat specially and starts exactly that program.
TEST(PortableEntry, StartsTheLauncherWhereverTheFolderIsAndValidates) {
  testing_support::TempDir tmp;
  // No "%": GLib looks for the program before it undoes the doubling that the Exec rules ask
  // for, so it would hide such an entry; the doubling itself is checked above.
  const fs::path folder = tmp / "Spiele mit \"Zeichen\" $HOME `x` 'y' \\ ü";
  // The folder name carries a double quote, $HOME, backticks, single quotes, a backslash and ü,
  // each of which the Exec quoting must hand to the program literally.
  const fs::path exe = folder / "ORVN Launcher.app/Contents/MacOS/orvn-launcher";
  const fs::path record = tmp / "started";
  fs::create_directories(exe.parent_path());
  // The script records $0, the path it was started as, writing a temporary name and renaming it so
  // the waiting loop never reads a half-written file.
  std::ofstream(exe) << "#!/bin/sh\nprintf '%s' \"$0\" > '" << record.string() << ".tmp'\nmv '" << record.string()
                     << ".tmp' '" << record.string() << "'\n";
  fs::permissions(exe, fs::perms(0755));

  auto text = portableEntryText(exe.string());
  ASSERT_TRUE(text) << text.error().text();
  const fs::path entry = tmp / "entry.desktop";
  std::ofstream(entry) << *text;
  auto checked = validate(entry);
  EXPECT_EQ(checked.exitStatus, 0) << checked.out << checked.err << *text;
  // The validator must accept the entry without any warning, not merely exit with status zero.
  EXPECT_EQ(checked.out + checked.err, "");
  // Everything but the two program keys is the installed entry's.
  EXPECT_THAT(*text, HasSubstr("\nStartupWMClass=" + std::string(build::kInstanceID) + "\n"));
  // Categories comes unchanged from the compiled-in installed entry as well.
  EXPECT_THAT(*text, HasSubstr("\nCategories=Game;\n"));

  // GLib's own parser reads the file; a null result would mean it rejected or hid the entry.
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  ASSERT_NE(info, nullptr);
  GError* error = nullptr;
  EXPECT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error)) << (error ? error->message : "");
  g_clear_error(&error);
  g_object_unref(info);
  // Launching does not wait for the script, so the test polls up to ten seconds for its record to
  // appear.
  EXPECT_TRUE(testing_support::waitUntil([&] { return fs::exists(record); }, std::chrono::seconds(10),
                                         std::chrono::milliseconds(20)));
  // $0 equal to exe shows that GLib's unescaping and unquoting restored every special character of
  // the path.
  EXPECT_EQ(readText(record), exe.string());

  // Once the folder is gone, the entry hides itself.
  fs::rename(folder, tmp / "weg");
  // TryExec now names a missing program, so GLib returns no info for the entry.
  info = g_desktop_app_info_new_from_filename(entry.c_str());
  EXPECT_EQ(info, nullptr);
  if (info) g_object_unref(info);
}

TEST(PortableEntry, RefusesAPathItCannotWrite) {
  // A newline fails writableText, so execArgument returns empty and the error names the menu
  // entry.
  auto text = portableEntryText("/a\nb/orvn-launcher");
  ASSERT_FALSE(text);
  EXPECT_THAT(text.error().text(), HasSubstr("Menüeintrag"));
  // A relative path is refused even though its text could be written.
  EXPECT_FALSE(portableEntryText("relativ/orvn-launcher"));
}

// Written once, rewritten only when the folder moved, and nothing else in the folders touched.
TEST(PortableEntry, RefreshWritesOnlyWhatChanged) {
  testing_support::TempDir tmp;
  const fs::path data = tmp / "daten";
  const fs::path apps = data / "applications";
  const fs::path entry = apps / (std::string(build::kInstanceID) + ".desktop");
  const fs::path icon = data / "icons/hicolor/48x48/apps" / (std::string(build::kInstanceID) + ".png");
  fs::create_directories(apps);
  // An unrelated entry that must survive every refresh unchanged.
  std::ofstream(apps / "anderes.desktop") << "[Desktop Entry]\n";

  // The returned error is empty on success, so ASSERT_FALSE checks that the first refresh wrote
  // everything.
  ASSERT_FALSE(refreshPortableEntry("/Spiele/ORVN Launcher.app/Contents/MacOS/orvn-launcher", data.string()));
  EXPECT_THAT(readText(entry), HasSubstr("\nExec=\"/Spiele/ORVN Launcher.app/Contents/MacOS/orvn-launcher\"\n"));
  // makeFolders creates the missing icons folder with mode 0700.
  EXPECT_EQ(fs::status(data / "icons").permissions() & fs::perms::all, fs::perms(0700));
  // Each of the eight theme sizes must be a PNG whose header width matches its folder name.
  for (int size : {16, 24, 32, 48, 64, 128, 256, 512}) {
    const std::string n = std::to_string(size);
    const fs::path png = data / "icons/hicolor" / (n + "x" + n) / "apps" / (std::string(build::kInstanceID) + ".png");
    const std::string bytes = readText(png);
    ASSERT_GE(bytes.size(), 24u) << png;
    // The PNG header's width, big-endian at offset 16.
    const auto width = (static_cast<unsigned char>(bytes[18]) << 8) | static_cast<unsigned char>(bytes[19]);
    EXPECT_EQ(width, size) << png;
  }
  // Inode numbers show whether a file was written anew or left alone.
  const ino_t entryBefore = inode(entry), iconBefore = inode(icon);

  // Same executable again: every file already holds the wanted content, so refreshFile writes
  // nothing and the inodes stay.
  ASSERT_FALSE(refreshPortableEntry("/Spiele/ORVN Launcher.app/Contents/MacOS/orvn-launcher", data.string()));
  EXPECT_EQ(inode(entry), entryBefore);
  EXPECT_EQ(inode(icon), iconBefore);

  // A moved folder changes only the entry's Exec and TryExec; the icon bytes are the same, so the
  // icon is not rewritten.
  ASSERT_FALSE(refreshPortableEntry("/Neu/ORVN Launcher.app/Contents/MacOS/orvn-launcher", data.string()));
  EXPECT_NE(inode(entry), entryBefore);
  EXPECT_THAT(readText(entry), HasSubstr("\nExec=\"/Neu/ORVN Launcher.app/Contents/MacOS/orvn-launcher\"\n"));
  EXPECT_EQ(inode(icon), iconBefore);
  EXPECT_EQ(readText(apps / "anderes.desktop"), "[Desktop Entry]\n");
  // Only the two entries may be in the folder, so no temporary file of the atomic writes is left
  // behind.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(apps)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"anderes.desktop", std::string(build::kInstanceID) + ".desktop"}));
}

}  // namespace
}  // namespace launcher::desktop
