/*
 * Exercises the settings functions against real files in throwaway folders: loadConfig's decoding
 * and German error texts, encodeConfig's fixed layout and escapes, saveConfig's atomic
 * replacement, the sweep of leftover temporary files, and where networkSeed looks for its file.
 * Crash cases run the save in a forked child that ends itself with SIGKILL, then inspect what is
 * left on disk. Each test that touches files makes its own TempDir, so tests share no state. The
 * sweep test finds temporary files by the prefix ".orvn-launcher.json.tmp-" beside the settings
 * file.
 */
#include "launcher/core/config.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "base/atomic_file.h"
#include "base/files.h"
#include "support/child_process.h"
#include "support/error_matchers.h"
#include "support/temp_dir.h"
#include "support/wait_state.h"

namespace launcher {
namespace {

using testing_support::inChild;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;
using testing_support::Succeeded;
using testing_support::TempDir;

// A read failure is recorded as a test failure and yields an empty string, so the caller's
// comparison fails visibly too.
std::string slurp(const fs::path& p) {
  auto r = base::readFile(p);
  EXPECT_TRUE(r.has_value()) << p;
  return r.value_or("");
}

void put(const fs::path& p, std::string_view data) {
  ASSERT_THAT(base::writeFile(p, data), Succeeded());
}

// Sorted, because directory order is unspecified and the tests compare against fixed lists.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(LoadConfig, MissingFileIsEmptyAndNoError) {
  TempDir tmp;
  auto cfg = loadConfig(tmp / "orvn-launcher.json");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
  EXPECT_EQ(*cfg, launcherConfig{});
}

TEST(LoadConfig, DecodesKeysRegardlessOfCaseAndIgnoresTheRest) {
  struct Case {
    std::string content;
    launcherConfig want;
  } cases[] = {
      {"{}", {}},
      {"null", {}},
      {R"({"install_dir":"/g","network_mode":"lan","lan_manifest_url":"http://h/m.json"})",
       {"/g", "lan", "http://h/m.json"}},
      {R"({"INSTALL_DIR":"/a","Network_Mode":"LAN","extra":[1,{"x":null}],"lan_manifest_url":null})",
       {"/a", "LAN", ""}},
      // The last spelling in the file wins, as a hand edit further down is meant to.
      {R"({"install_dir":"/first","Install_Dir":"/second"})", {"/second", "", ""}},
      // Long s and Kelvin sign fold onto s and k.
      {"{\"in\xC5\xBFtall_dir\":\"/s\",\"networ\xE2\x84\xAA_mode\":\"internet\"}", {"/s", "internet", ""}},
      {"  {\"install_dir\": \"/\\u00e4 \\\"q\\\"\"}\n\n", {"/\xC3\xA4 \"q\"", "", ""}},
      // The download limit, as text or as a plain number of bytes per second.
      {R"({"install_dir":"/g","Max_Rate":"2,5M"})", {"/g", "", "", "2,5M"}},
      {R"({"max_rate":5000000})", {"", "", "", "5000000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    // A fresh folder per case, so no case can see another's file.
    TempDir tmp;
    put(tmp / "s.json", c.content);
    auto cfg = loadConfig(tmp / "s.json");
    ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
    EXPECT_EQ(*cfg, c.want);
  }
}

TEST(LoadConfig, RejectsBadContentNamingThePathAndLeavesTheFileAlone) {
  // Each is invalid in its own way: empty, not JSON, a value of the wrong type, a negative or
  // fractional rate, trailing text, a non-object top level, bytes that are not UTF-8, and 100000
  // nested brackets.
  const std::string cases[] = {
      "",
      "garbage",
      "{\"install_dir\": 42}",
      "{\"network_mode\": [\"lan\"]}",
      "{\"max_rate\": -5}",
      "{\"max_rate\": 2.5}",
      "{\"install_dir\": \"/a\"} trailing",
      "[]",
      "\"text\"",
      "{\"install_dir\": \"\xFF\"}",
      std::string(100000, '['),
  };
  for (const auto& content : cases) {
    SCOPED_TRACE(content.substr(0, 40));
    TempDir tmp;
    const fs::path p = tmp / "orvn-launcher.json";
    put(p, content);
    auto cfg = loadConfig(p);
    ASSERT_FALSE(cfg.has_value());
    EXPECT_THAT(cfg.error().text(),
                StartsWith("Konfiguration " + p.string() + " ist ungültig (Datei löschen, um neu zu wählen): "));
    EXPECT_GT(cfg.error().text().size(), p.string().size() + 60) << "cause is missing";
    // Loading must never rewrite the file, even when it is broken.
    EXPECT_EQ(slurp(p), content);
  }
}

TEST(LoadConfig, BrokenJSONIsReportedInGermanWithItsPosition) {
  TempDir tmp;
  const fs::path p = tmp / "orvn-launcher.json";
  put(p, "{\n  \"install_dir\": \"/a\",\n}");
  auto cfg = loadConfig(p);
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().text(), "Konfiguration " + p.string() +
                                    " ist ungültig (Datei löschen, um neu zu wählen): JSON-Fehler in Zeile 3, Spalte 1: "
                                    "unerwartetes Element");
}

TEST(LoadConfig, ReadFailuresOtherThanMissingAreReported) {
  TempDir tmp;
  fs::create_directory(tmp / "dir.json");
  auto dir = loadConfig(tmp / "dir.json");
  ASSERT_FALSE(dir.has_value());
  // The "read ...: Is a directory" part comes from readSmallFile, which rejects a directory before
  // reading.
  EXPECT_EQ(dir.error().text(), "Konfiguration " + (tmp / "dir.json").string() + " lesen: read " +
                                    (tmp / "dir.json").string() + ": Is a directory");

  // A FIFO must not stall the start-up waiting for a writer.
  ASSERT_EQ(::mkfifo((tmp / "fifo.json").c_str(), 0644), 0);
  auto fifo = loadConfig(tmp / "fifo.json");
  ASSERT_FALSE(fifo.has_value());
  EXPECT_THAT(fifo.error().text(), StartsWith("Konfiguration " + (tmp / "fifo.json").string() + " lesen: "));

  // Far larger than any settings we write.
  put(tmp / "huge.json", "{\"install_dir\":\"" + std::string(2u << 20, 'a') + "\"}");
  auto huge = loadConfig(tmp / "huge.json");
  ASSERT_FALSE(huge.has_value());
  EXPECT_THAT(huge.error().text(), HasSubstr("Datei ist zu groß"));
}

TEST(EncodeConfig, WritesTheFixedLayout) {
  struct Case {
    launcherConfig cfg;
    std::string want;
  } cases[] = {
      {{}, "{\n  \"install_dir\": \"\"\n}\n"},
      {{"/g", "lan", "http://h:8088/manifest.json"},
       "{\n  \"install_dir\": \"/g\",\n  \"network_mode\": \"lan\",\n"
       "  \"lan_manifest_url\": \"http://h:8088/manifest.json\"\n}\n"},
      {{"", "", "http://x/"}, "{\n  \"install_dir\": \"\",\n  \"lan_manifest_url\": \"http://x/\"\n}\n"},
      {{"/g", "", "", "2500000"}, "{\n  \"install_dir\": \"/g\",\n  \"max_rate\": \"2500000\"\n}\n"},
      {{"/a<b>&c\xE2\x80\xA8\xE2\x80\xA9\"\\\n\x01\xC3\xA4", "", ""},
       "{\n  \"install_dir\": \"/a\\u003cb\\u003e\\u0026c\\u2028\\u2029\\\"\\\\\\n\\u0001\xC3\xA4\"\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto text = encodeConfig(c.cfg);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.want);
  }
  // Invalid UTF-8 fails the encoding, and the message names the offending key.
  auto bad = encodeConfig({"/spiele/\xFF", "", ""});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "Konfiguration kodieren: \"install_dir\" ist kein gültiges UTF-8");
}

TEST(SaveConfig, RoundTripsAndKeepsModeAndLinks) {
  TempDir tmp;
  const fs::path p = tmp / "orvn-launcher.json";
  const launcherConfig cfg{"/spiele/<Orvane> & Co", "lan", "http://10.0.0.2:8088/manifest.json"};

  // A fixed umask makes the new file's mode predictable; the old mask is restored right after the
  // save.
  mode_t old = ::umask(022);
  ASSERT_THAT(saveConfig(p, cfg), Succeeded());
  ::umask(old);
  EXPECT_EQ(fs::status(p).permissions(), static_cast<fs::perms>(0644));
  auto back = loadConfig(p);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, cfg);

  // A narrower mode set by the user must survive the next save.
  fs::permissions(p, static_cast<fs::perms>(0600));
  ASSERT_THAT(saveConfig(p, {"/x", "", ""}), Succeeded());
  EXPECT_EQ(fs::status(p).permissions(), static_cast<fs::perms>(0600));
  EXPECT_EQ(slurp(p), "{\n  \"install_dir\": \"/x\"\n}\n");

  // A settings path that is a link (dotfile managers do this) stays a link.
  fs::create_directory(tmp / "real");
  put(tmp / "real" / "settings.json", "{}");
  fs::create_symlink("real/settings.json", tmp / "link.json");
  ASSERT_THAT(saveConfig(tmp / "link.json", {"/y", "", ""}), Succeeded());
  EXPECT_TRUE(fs::is_symlink(tmp / "link.json"));
  EXPECT_EQ(slurp(tmp / "real" / "settings.json"), "{\n  \"install_dir\": \"/y\"\n}\n");

  // No temporary file may remain after successful saves, neither here nor in the link's target
  // folder.
  EXPECT_THAT(entries(tmp.path()), testing::ElementsAre("link.json", "orvn-launcher.json", "real"));
  EXPECT_THAT(entries(tmp / "real"), testing::ElementsAre("settings.json"));
}

TEST(SaveConfig, DoesNotCreateTheFolder) {
  TempDir tmp;
  const fs::path p = tmp / "orvane" / "orvn-launcher.json";
  // The missing parent folder makes the open fail; the error keeps its not-exist kind.
  auto err = saveConfig(p, {});
  EXPECT_TRUE(base::isNotExist(err)) << err.text();
  EXPECT_THAT(err.text(), StartsWith("open " + p.string() + ": "));
  EXPECT_FALSE(fs::exists(tmp / "orvane"));
}

TEST(SaveConfig, ProcessKilledBeforeTheRenameLeavesTheOldSettings) {
  TempDir tmp;
  const fs::path p = tmp / "orvn-launcher.json";
  ASSERT_THAT(saveConfig(p, {"/alt", "lan", ""}), Succeeded());
  const std::string before = slurp(p);

  auto text = encodeConfig({"/neu", "internet", ""});
  ASSERT_TRUE(text.has_value());
  // The hook runs after the new content is durable and before the rename, so the kill hits the one
  // moment when both versions exist.
  int status = inChild([&] { (void)base::writeFileAtomic(p, *text, 0644, [] { ::raise(SIGKILL); }); });
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  // The settings file must still hold the old bytes; only an orphaned temporary file may remain.
  EXPECT_EQ(slurp(p), before);
  auto cfg = loadConfig(p);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
  EXPECT_EQ(cfg->InstallDir, "/alt");
}

TEST(SaveConfig, ProcessKilledAtAnyMomentLeavesAValidFile) {
  TempDir tmp;
  const fs::path p = tmp / "orvn-launcher.json";
  ASSERT_THAT(saveConfig(p, {"/start", "", ""}), Succeeded());
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    pid_t pid = ::fork();
    if (pid == 0) {
      // The child saves forever with install dirs of about 3000 bytes, so each write takes long
      // enough for the kill to land mid-write. It never returns; only the kill ends it.
      for (int i = 0;; ++i) (void)saveConfig(p, {"/runde/" + std::to_string(i) + std::string(3000, 'x'), "lan", ""});
    }
    // The delay grows from 0.5 ms in round 0 to 13.8 ms in round 19 (500 + 19 * 700 µs), spreading
    // the kills over different save phases.
    std::this_thread::sleep_for(std::chrono::microseconds(500 + round * 700));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // Whatever moment the kill hit, the file must load as a whole record, old or new.
    auto cfg = loadConfig(p);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
    EXPECT_FALSE(cfg->InstallDir.empty());
  }
}

// Dates a file back by `age`, as a file left by an earlier run is.
void age(const fs::path& p, std::chrono::seconds by) {
  timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  // Access and modification time are both set back by `by`.
  times[0].tv_sec -= by.count();
  times[1] = times[0];
  // AT_SYMLINK_NOFOLLOW dates a link itself rather than its target, which the sweep test needs for
  // its prefixed link.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

TEST(SweepTemporarySettings, RemovesOnlyWhatKilledSavesLeft) {
  TempDir tmp;
  const fs::path p = tmp / "orvn-launcher.json";
  ASSERT_THAT(saveConfig(p, {"/alt", "", ""}), Succeeded());
  auto text = encodeConfig({"/neu", "", ""});
  ASSERT_TRUE(text.has_value());

  // One save killed before its rename, one still writing (stopped before its rename).
  int status = inChild([&] { (void)base::writeFileAtomic(p, *text, 0644, [] { ::raise(SIGKILL); }); });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  auto leftover = entries(tmp.path());
  ASSERT_EQ(leftover.size(), 2u);
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  // This writer stays alive inside its save, holding its temporary file, until the parent lets it
  // go.
  const pid_t writer = ::fork();
  if (writer == 0) {
    ::close(gate[1]);
    (void)base::writeFileAtomic(p, *text, 0644, [&] {
      // The read blocks until the parent closes gate[1]; the end of file then lets the save go on
      // to its rename.
      char b;
      (void)!::read(gate[0], &b, 1);
    });
    ::_exit(0);
  }
  ::close(gate[0]);
  // Until the writer's file shows up; bounded.
  testing_support::waitUntil([&] { return entries(tmp.path()).size() >= 3; }, 5s, 5ms);
  // Three entries: the settings file and two temporary files, one orphaned and one live.
  ASSERT_EQ(entries(tmp.path()).size(), 3u);
  // A file outside the prefix and a prefixed link to it must both survive the sweep.
  put(tmp / "other.tmp-1", "not ours");
  fs::create_symlink(tmp / "other.tmp-1", tmp / ".orvn-launcher.json.tmp-link");
  for (const auto& name : entries(tmp.path())) {
    // Every prefixed entry, the link included, is aged by 120 s, past the default minimum age.
    if (name.starts_with(".orvn-launcher.json.tmp-")) age(tmp / name, 2 * kStaleSaveAge);
  }
  // Young files are left whatever their state.
  EXPECT_EQ(sweepTemporarySettings(p, std::chrono::hours(1)), 0);

  EXPECT_EQ(sweepTemporarySettings(p), 1);  // the killed save's file only
  auto live = entries(tmp.path());
  // Left: the settings file, the live writer's temporary file, other.tmp-1 and the link.
  EXPECT_EQ(live.size(), 4u);
  ::close(gate[1]);
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  // The writer's rename went through because its temporary file survived the sweep.
  EXPECT_EQ(slurp(p), *text);  // the live save finished undisturbed
  EXPECT_EQ(entries(tmp.path()),
            (std::vector<std::string>{".orvn-launcher.json.tmp-link", "orvn-launcher.json", "other.tmp-1"}));
}

TEST(NetworkSeed, FoundBesideTheBundleOrTheExecutable) {
  TempDir tmp;
  const fs::path macos = tmp / "ORVN Launcher.app" / "Contents" / "MacOS";
  fs::create_directories(macos);
  put(tmp / "orvn-network.json", R"({"network_mode":"lan","lan_manifest_url":"http://lan/m.json","install_dir":"/i"})");
  put(macos / "orvn-network.json", R"({"network_mode":"internet"})");
  // The executable sits in Contents/MacOS of an .app, so the seed beside the bundle is used and
  // the one in MacOS is ignored.
  EXPECT_EQ(networkSeed(macos / "orvn-launcher"), (launcherConfig{"/i", "lan", "http://lan/m.json"}));

  // Outside a bundle the executable's own folder counts.
  EXPECT_EQ(networkSeed(macos.parent_path() / "orvn-launcher").NetworkMode, "");
  fs::create_directories(tmp / "plain");
  put(tmp / "plain" / "orvn-network.json", R"({"network_mode":"internet"})");
  EXPECT_EQ(networkSeed(tmp / "plain" / "orvn-launcher").NetworkMode, "internet");
}

TEST(NetworkSeed, BrokenSeedIsIgnoredAndBadValuesStayEmpty) {
  struct Case {
    std::string content;
    launcherConfig want;
  } cases[] = {
      {"{not json", {}},
      {"", {}},
      {"[1,2]", {}},
      {R"({"network_mode": 1, "lan_manifest_url": "http://lan/"})", {"", "", "http://lan/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    TempDir tmp;
    put(tmp / "orvn-network.json", c.content);
    EXPECT_EQ(networkSeed(tmp / "orvn-launcher"), c.want);
  }
  TempDir none;
  // No seed file at all gives the empty record too.
  EXPECT_EQ(networkSeed(none / "orvn-launcher"), launcherConfig{});
}

}  // namespace
}  // namespace launcher
