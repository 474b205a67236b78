/*
 * Tests the App's start-up and settings inside throwaway home folders. Each test builds a Machine
 * whose HOME points into a temporary folder, lays out settings, seed and report files with put,
 * starts an App through newApp, and then checks one of three things: the state snapshot as the
 * page would read it, the settings file on disk, or private members through AppTestPeer.
 * Table-driven tests create a fresh Machine per case, so no file carries over from one case to the
 * next. Later tests cover download limits, how an executable is found in an install folder, and
 * how the App ends its root context and tasks.
 */
#include "launcher/core/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/files.h"
#include "build_config.h"
#include "support/app_test_peer.h"
#include "support/error_matchers.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::Succeeded;
using testing_support::TempDir;

// Missing parent folders are created first, so a test can drop a file at any depth. A failed
// ASSERT_THAT here returns only from this helper, not from the calling test.
void put(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  ASSERT_THAT(base::writeFile(p, data), Succeeded());
}

// A user with a home folder, a settings folder and a launcher somewhere else.
struct Machine {
  // Declared first, so it is built before, and destroyed after, every member whose path is derived
  // from it.
  TempDir tmp;
  ScopedEnv home{"HOME", (tmp / "home").string()};
  fs::path configRoot = tmp / "home" / ".config";  // the user configuration folder
  // The settings folder the App is expected to derive from configRoot; orvn-launcher.json and the
  // report file are read and written here.
  fs::path configDir = configRoot / "orvane";
  // Kept apart from the home tree, so files beside the launcher and files in the settings folder
  // resolve to different ${launcher} and ${config} paths.
  fs::path launcherDir = tmp / "opt" / "orvane";
  fs::path executable = launcherDir / "orvn-launcher";

  // Only the launcher folder exists at first; the settings folder appears when put or the App
  // writes into it.
  Machine() { fs::create_directories(launcherDir); }

  // Each call builds a new App over the same folders, so a second start sees what an earlier one
  // wrote. "--fenster" is the only extra argument, and OptionsServeThisRunOnly reads it back.
  std::unique_ptr<App> start(options opts = defaults()) {
    return newApp({"--fenster"}, executable.string(), configRoot.string(), std::move(opts));
  }
  // Only the internet manifest URL is set; tests change the other options on their own copy.
  static options defaults() {
    options o;
    o.manifestURL = build::kDefaultManifestURL;
    return o;
  }
};

// What the page receives, as the page would read it.
nlohmann::json snapshot(App& app) {
  // Goes through stateJSON and a parse, so values are compared in their serialized form rather
  // than on the state struct.
  return nlohmann::json::parse(stateJSON(app.GetState()));
}

TEST(NewApp, ResolvesModeURLsAndInstallFolder) {
  struct Case {
    std::string name;
    std::function<void(Machine&, options&)> arrange;
    // Expected snapshot values; ${home}, ${config}, ${launcher} are replaced.
    std::map<std::string, std::string> want;
  } cases[] = {
      {"no files at all",
       [](Machine&, options&) {},
       {{"networkMode", "internet"},
        {"lanManifestURL", build::kDefaultLANManifestURL},
        {"manifestURL", build::kDefaultManifestURL},
        {"installDir", "${config}/client"},
        {"message", kStartMessage},
        {"error", ""}}},
      {"settings say LAN in capitals",
       [](Machine& m, options&) { put(m.configDir / "orvn-launcher.json", R"({"network_mode":"LAN"})"); },
       {{"networkMode", "lan"}, {"manifestURL", build::kDefaultLANManifestURL}, {"error", kUnknownNetworkMode}}},
      {"explicit URL with -network-mode=lan",
       [](Machine& m, options& o) {
         // The saved LAN address stays as the LAN address, while the explicit option alone decides
         // the manifest used in this run.
         put(m.configDir / "orvn-launcher.json", R"({"lan_manifest_url":"http://10.0.0.5:8088/manifest.json"})");
         o.networkMode = "lan";
         o.manifestExplicit = true;
         o.manifestURL = "http://10.0.0.9/m.json";
       },
       {{"networkMode", "lan"},
        {"manifestURL", "http://10.0.0.9/m.json"},
        {"lanManifestURL", "http://10.0.0.5:8088/manifest.json"},
        {"error", ""}}},
      {"explicit URL in internet mode",
       [](Machine&, options& o) {
         o.manifestExplicit = true;
         o.manifestURL = "https://mirror.example/m.json";
       },
       {{"networkMode", "internet"}, {"manifestURL", "https://mirror.example/m.json"}}},
      {"seed beside the launcher presets the LAN server",
       [](Machine& m, options&) {
         // The seed's install_dir is not taken: the expected folder is still the default under the
         // settings folder.
         put(m.launcherDir / "orvn-network.json",
             R"({"network_mode":"lan","lan_manifest_url":"http://seed:8088/manifest.json","install_dir":"/nie"})");
       },
       {{"networkMode", "lan"}, {"manifestURL", "http://seed:8088/manifest.json"}, {"installDir", "${config}/client"}}},
      {"install-dir option with ~/",
       [](Machine& m, options& o) {
         put(m.configDir / "orvn-launcher.json", R"({"install_dir":"/gespeichert"})");
         // The option's "~/" is expanded against HOME and wins over the saved folder.
         o.installDir = "~/Spiele/Orvane";
       },
       {{"installDir", "${home}/Spiele/Orvane"}, {"error", ""}}},
      {"legacy settings with a relative folder",
       [](Machine& m, options&) {
         // A legacy file beside the launcher: its relative folder resolves against the launcher
         // folder, but its network mode is not taken, as the expected "internet" shows.
         put(m.launcherDir / "orvn-launcher.json", R"({"install_dir":"Spiele","network_mode":"lan"})");
       },
       {{"installDir", "${launcher}/Spiele"}, {"networkMode", "internet"}}},
      {"broken legacy settings are ignored silently",
       [](Machine& m, options&) { put(m.launcherDir / "orvn-launcher.json", "{kaputt"); },
       {{"installDir", "${config}/client"}, {"error", ""}}},
      {"client installation next to the launcher",
       [](Machine& m, options&) { put(m.launcherDir / "client" / ".orvn-version", " 1.4.0\n"); },
       {{"installDir", "${launcher}/client"}, {"clientVersion", "1.4.0"}}},
      {"a configured folder wins over the client folder next to the launcher",
       [](Machine& m, options&) {
         put(m.launcherDir / "client" / ".orvn-version", "1.4.0\n");
         put(m.configDir / "orvn-launcher.json", R"({"install_dir":"/srv/spiel"})");
       },
       {{"installDir", "/srv/spiel"}, {"clientVersion", ""}}},
      {"launcher error file is shown with its first line",
       [](Machine& m, options&) {
         put(m.configDir / "launcher-update-error.txt", "Umbenennen fehlgeschlagen\nZeile 2");
       },
       {{"error", std::string(kLauncherErrorIntro) + "Umbenennen fehlgeschlagen\nZeile 2"}}},
      {"broken settings: error shown, defaults used",
       [](Machine& m, options&) { put(m.configDir / "orvn-launcher.json", R"({"install_dir": 7})"); },
       {{"error",
         "Konfiguration ${config}/orvn-launcher.json ist ungültig (Datei löschen, um neu zu wählen): "
         "Wert von \"install_dir\" ist number statt Text"},
        {"installDir", "${config}/client"},
        {"networkMode", "internet"}}},
      {"blank install-dir option: its error wins, the default folder applies",
       [](Machine& m, options& o) {
         // Once spaces and quotes are stripped, the option is an empty path. Its error replaces
         // the one from the unreadable settings file, and the default folder applies.
         put(m.configDir / "orvn-launcher.json", "garbage");
         o.installDir = "  \"\"  ";
       },
       {{"error", "leerer Pfad"}, {"installDir", "${config}/client"}}},
      {"a valid install-dir option leaves the earlier errors",
       [](Machine& m, options& o) {
         // An unknown mode in the file reports kUnknownNetworkMode; a valid folder option does not
         // clear that error.
         put(m.configDir / "orvn-launcher.json", R"({"network_mode":"wlan"})");
         o.installDir = "/da";
       },
       {{"error", kUnknownNetworkMode}, {"installDir", "/da"}}},
      {"error file outranks every other start-up error",
       [](Machine& m, options& o) {
         // Three error sources at once, with the report file's text being the one that shows.
         put(m.configDir / "orvn-launcher.json", "garbage");
         put(m.configDir / "launcher-update-error.txt", "kaputt");
         o.installDir = "  ";
       },
       {{"error", std::string(kLauncherErrorIntro) + "kaputt"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Machine per case gives each case its own temporary home and settings folder.
    Machine m;
    options opts = Machine::defaults();
    c.arrange(m, opts);
    auto app = m.start(opts);
    auto got = snapshot(*app);
    // value is a copy, so the placeholder replacement below leaves the table untouched for later
    // reads.
    for (auto [key, value] : c.want) {
      for (auto [var, path] : {std::pair{"${home}", m.tmp / "home"}, std::pair{"${config}", m.configDir},
                               std::pair{"${launcher}", m.launcherDir}}) {
        // Replaces every occurrence. For example, "${config}/client" becomes the configDir path
        // followed by "/client".
        for (std::size_t at; (at = value.find(var)) != std::string::npos;) value.replace(at, strlen(var), path);
      }
      EXPECT_EQ(got[key], value) << key;
    }
    EXPECT_EQ(got["launcherVersion"], build::kLauncherVersion);
    EXPECT_EQ(got["platform"], build::kPlatformKey);
    // The report file never survives a start, whichever case ran.
    EXPECT_FALSE(fs::exists(m.configDir / "launcher-update-error.txt"));
  }
}

// Options affect only this run: the stored config keeps the saved folder and the default LAN
// address, and the file stays byte-for-byte the same.
TEST(NewApp, OptionsServeThisRunOnly) {
  Machine m;
  const std::string saved = "{\n  \"install_dir\": \"/gespeichert\"\n}\n";
  put(m.configDir / "orvn-launcher.json", saved);
  options o = Machine::defaults();
  o.installDir = "~/anderswo";
  o.networkMode = "lan";
  o.manifestExplicit = true;
  o.manifestURL = "http://10.1.1.1/m.json";
  auto app = m.start(o);

  EXPECT_EQ(AppTestPeer::config(*app).InstallDir, "/gespeichert");
  EXPECT_EQ(AppTestPeer::config(*app).LANManifestURL, build::kDefaultLANManifestURL);
  // Switching to internet later must not reuse the LAN server's address.
  EXPECT_EQ(AppTestPeer::internetManifestURL(*app), build::kDefaultManifestURL);
  EXPECT_EQ(app->configPath(), (m.configDir / "orvn-launcher.json").string());
  EXPECT_EQ(app->configDir(), m.configDir.string());
  EXPECT_EQ(AppTestPeer::args(*app), std::vector<std::string>{"--fenster"});
  EXPECT_EQ(base::readFile(m.configDir / "orvn-launcher.json").value_or(""), saved);
  const auto http = AppTestPeer::http(*app);
  ASSERT_NE(http, nullptr);
  // The App's shared HTTP client is expected with a thirty-minute timeout.
  EXPECT_EQ(http->settings().timeout, std::chrono::minutes(30));
}

// A report from a failed self-update stays underneath other errors: setting another error hides
// it, and clearing that error brings it back.
TEST(NewApp, LauncherErrorStaysVisibleAfterErrorIsCleared) {
  Machine m;
  put(m.configDir / "launcher-update-error.txt", "Signatur ungültig");
  auto app = m.start();
  // The report is consumed at start, which is why the second start below shows nothing.
  EXPECT_FALSE(fs::exists(m.configDir / "launcher-update-error.txt"));
  const std::string shown = std::string(kLauncherErrorIntro) + "Signatur ungültig";
  AppTestPeer::setError(*app, "Netzwerk weg");
  EXPECT_EQ(app->GetState().Error, "Netzwerk weg");
  AppTestPeer::setError(*app, "");
  EXPECT_EQ(app->GetState().Error, shown);
  // A second start shows nothing: the report was for one start.
  EXPECT_EQ(m.start()->GetState().Error, "");
}

TEST(NewApp, HostileLauncherErrorFilesAreShownAsText) {
  {
    Machine m;
    // A one-MiB report must come out under 70 KiB and end with the shortening mark.
    put(m.configDir / "launcher-update-error.txt", std::string(1 << 20, 'x'));
    auto st = m.start()->GetState();
    EXPECT_LT(st.Error.size(), 70u * 1024);
    EXPECT_TRUE(st.Error.ends_with("… (gekürzt)"));
    EXPECT_FALSE(fs::exists(m.configDir / "launcher-update-error.txt"));
  }
  {
    Machine m;
    // Bytes that are not valid UTF-8 come out as replacement characters, while markup-like text is
    // passed on as plain text.
    put(m.configDir / "launcher-update-error.txt", "Fehler \xFF\xFE <script>");
    auto app = m.start();
    auto json = snapshot(*app);
    EXPECT_EQ(json["error"], std::string(kLauncherErrorIntro) + "Fehler \xEF\xBF\xBD\xEF\xBF\xBD <script>");
  }
  {
    // A folder or FIFO under that name is no report; start-up must not hang on it.
    Machine m;
    fs::create_directories(m.configDir);
    // A FIFO would block a plain open for reading until a writer appeared; the start must return
    // and show no error.
    ASSERT_EQ(::mkfifo((m.configDir / "launcher-update-error.txt").c_str(), 0600), 0);
    EXPECT_EQ(m.start()->GetState().Error, "");
  }
}

TEST(NewApp, SettingsFolderThatIsAFileOrDirectory) {
  Machine m;
  // A folder in place of the settings file makes reading fail rather than count as missing, and
  // the App must leave that folder where it is.
  fs::create_directories(m.configDir / "orvn-launcher.json");
  auto st = m.start()->GetState();
  EXPECT_THAT(st.Error,
              testing::StartsWith("Konfiguration " + (m.configDir / "orvn-launcher.json").string() + " lesen: read "));
  EXPECT_TRUE(fs::is_directory(m.configDir / "orvn-launcher.json"));
}

// One MiB in bytes, the unit in which "MB/s" values are expected.
constexpr std::int64_t kMiB = 1 << 20;
// 2.5 MB/s in bytes per second: 5 * 1048576 / 2 = 2621440, the figure expected in the stored
// max_rate.
constexpr std::int64_t kTwoAndAHalf = 5 * kMiB / 2;

TEST(DownloadLimit, StoredAppliedToTheDownloadClientAndReadAtTheNextStart) {
  Machine m;
  const fs::path settings = m.configDir / "orvn-launcher.json";
  put(settings, R"({"install_dir":"/gespeichert","network_mode":"lan"})");
  auto app = m.start();
  EXPECT_EQ(app->GetDetails().DownloadLimit, 0);

  // A comma as decimal mark and surrounding spaces are accepted; " 2,5 " becomes 2621440.
  ASSERT_THAT(app->SetDownloadLimit(" 2,5 "), Succeeded());
  EXPECT_EQ(app->GetDetails().DownloadLimit, kTwoAndAHalf);
  EXPECT_EQ(nlohmann::json::parse(detailsJSON(app->GetDetails()))["downloadLimit"], kTwoAndAHalf);
  // The client downloads go through draws from the same budget, so a running one follows.
  const auto http = AppTestPeer::http(*app);
  // The limiter reached through the HTTP client is the one SetDownloadLimit retunes, so its rate
  // must follow the new setting.
  ASSERT_NE(http->settings().limiter, nullptr);
  EXPECT_EQ(http->settings().limiter->rate(), kTwoAndAHalf);
  auto stored = loadConfig(settings);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->MaxRate, "2621440");
  EXPECT_EQ(stored->InstallDir, "/gespeichert");
  EXPECT_EQ(stored->NetworkMode, "lan");
  // A second App over the same folder reads the stored limit back.
  EXPECT_EQ(m.start()->GetDetails().DownloadLimit, kTwoAndAHalf);

  // An empty field removes the limit. MaxRate becomes empty, and encodeConfig omits an empty
  // max_rate, so the key disappears from the file.
  ASSERT_THAT(app->SetDownloadLimit(""), Succeeded());
  EXPECT_EQ(app->GetDetails().DownloadLimit, 0);
  EXPECT_EQ(http->settings().limiter->rate(), 0);
  EXPECT_THAT(base::readFile(settings).value_or(""), testing::Not(testing::HasSubstr("max_rate")));
}

TEST(DownloadLimit, RefusalsAndAFailedWriteChangeNothing) {
  Machine m;
  auto app = m.start();
  // Starts from a stored limit of 5 MB/s, so each refusal can be checked to leave it in place.
  ASSERT_THAT(app->SetDownloadLimit("5"), Succeeded());
  const auto saved = base::readFile(m.configDir / "orvn-launcher.json").value_or("");
  // "1e9" counts as not a number; "50000" is a number but outside the range the message names.
  const std::pair<const char*, const char*> refused[] = {
      {"schnell",
       "Download-Limit \"schnell\" ist keine Zahl. Bitte MB/s angeben, z. B. 2,5, oder das Feld leeren "
       "für kein Limit."},
      {"-3", "Das Download-Limit kann nicht negativ sein."},
      {"1e9",
       "Download-Limit \"1e9\" ist keine Zahl. Bitte MB/s angeben, z. B. 2,5, oder das Feld leeren für kein "
       "Limit."},
      {"50000", "Das Download-Limit muss zwischen 0,01 und 10.240 MB/s liegen (leeres Feld: kein Limit)."},
  };
  for (const auto& [text, error] : refused) {
    SCOPED_TRACE(text);
    EXPECT_THAT(app->SetDownloadLimit(text), testing_support::FailedWith(error));
    EXPECT_EQ(app->GetDetails().DownloadLimit, 5 * kMiB);
    EXPECT_EQ(base::readFile(m.configDir / "orvn-launcher.json").value_or(""), saved);
  }

  // Settings that cannot be written: the limit in force stays what the file says.
  fs::remove(m.configDir / "orvn-launcher.json");
  // A folder in place of the file makes the write fail. SetDownloadLimit writes before it touches
  // config_ or the limiter, so the old limit stays.
  fs::create_directories(m.configDir / "orvn-launcher.json");
  EXPECT_TRUE(app->SetDownloadLimit("1"));
  EXPECT_EQ(app->GetDetails().DownloadLimit, 5 * kMiB);
}

TEST(DownloadLimit, TheOptionWinsForThisRunAndAnUnreadableValueLimitsNothing) {
  Machine m;
  // "5M" in the file is read as 5 MiB per second.
  const std::string saved = "{\n  \"install_dir\": \"/gespeichert\",\n  \"max_rate\": \"5M\"\n}\n";
  put(m.configDir / "orvn-launcher.json", saved);
  EXPECT_EQ(m.start()->GetDetails().DownloadLimit, 5 * kMiB);
  // Each option value, including 0 for no limit, overrides the stored limit for this run without
  // rewriting the file.
  for (std::int64_t option : {1'000'000, 0}) {
    options o = Machine::defaults();
    o.maxRate = option;
    auto app = m.start(o);
    EXPECT_EQ(app->downloadLimit(), option);
    EXPECT_EQ(base::readFile(m.configDir / "orvn-launcher.json").value_or(""), saved);
  }

  // An unreadable max_rate is reported and ignored, while the install folder from the same file
  // still applies.
  put(m.configDir / "orvn-launcher.json", R"({"install_dir":"/gespeichert","max_rate":"schnell"})");
  auto app = m.start();
  EXPECT_EQ(app->GetDetails().DownloadLimit, 0);
  EXPECT_EQ(app->GetState().InstallDir, "/gespeichert");
  EXPECT_THAT(app->GetState().Error, testing::AllOf(testing::HasSubstr("\"max_rate\": Download-Limit \"schnell\""),
                                                    testing::EndsWith("; es gilt kein Download-Limit.")));
}

// Builds an install folder and reports what localExecutable and the snapshot say.
class LocalExecutable : public testing::Test {
 protected:
  Machine m;
  fs::path dir = m.tmp / "spiel";

  void file(const std::string& rel, std::string_view data = "#!/bin/sh\n") { put(dir / rel, data); }
  // The install folder comes from the option, so the App looks in dir; an empty clientExecutable
  // means no option is given.
  std::unique_ptr<App> start(std::string clientExecutable = "") {
    options o = Machine::defaults();
    o.installDir = dir.string();
    o.clientExecutable = std::move(clientExecutable);
    return m.start(o);
  }
};

// The table sets out the search order. First comes the option, if that file exists. Next is the
// path in the marker file, if it stays inside the folder. Then come fixed names in the bundle's
// MacOS folder, and finally the first plain file listed there in byte order.
TEST_F(LocalExecutable, CandidatesInOrder) {
  const std::string bundle = "OrvaneGame.app/Contents/MacOS/";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;  // path, content
    std::string option;
    std::string want;  // relative to the install folder; empty: none
  } cases[] = {
      {"option first", {{"bin/game", ""}, {bundle + "Orvane", ""}}, "bin/game", "bin/game"},
      {"missing option falls through", {{bundle + "Orvane", ""}}, "bin/nope", bundle + "Orvane"},
      {"marker with white space", {{".orvn-executable", "  x/spiel \n"}, {"x/spiel", ""}}, "", "x/spiel"},
      {"marker leaving the folder is skipped",
       {{".orvn-executable", "../draussen"}, {bundle + "OrvaneGame", ""}},
       "",
       bundle + "OrvaneGame"},
      {"fixed names before the listing", {{bundle + "aaa", ""}, {bundle + "Orvane", ""}}, "", bundle + "Orvane"},
      {"listing in byte order, dot names included", {{bundle + "b", ""}, {bundle + ".a", ""}}, "", bundle + ".a"},
      {"empty marker and only a sub-folder", {{".orvn-executable", ""}, {bundle + "sub/x", ""}}, "", ""},
      {"nothing installed", {}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty install folder.
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const auto& [rel, data] : c.files) file(rel, data);
    auto app = start(c.option);
    auto got = app->localExecutable();
    // CanLaunch in the state follows whether an executable was found.
    EXPECT_EQ(app->GetState().CanLaunch, !c.want.empty());
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), kNoExecutable);
    } else {
      EXPECT_EQ(got.value_or("<none>"), (dir / c.want).string());
    }
  }
}

// A link inside the folder is accepted even when its target lies outside, and the path returned is
// the link's, not the target's.
TEST_F(LocalExecutable, FollowsLinksButNotOutOfTheFolderByName) {
  fs::create_directories(dir / "OrvaneGame.app/Contents/MacOS");
  put(m.tmp / "echt", "x");
  fs::create_symlink(m.tmp / "echt", dir / "OrvaneGame.app/Contents/MacOS/Orvane");
  auto app = start();
  EXPECT_EQ(app->localExecutable().value_or(""), (dir / "OrvaneGame.app/Contents/MacOS/Orvane").string());

  // A link to a folder is not a program.
  fs::remove(dir / "OrvaneGame.app/Contents/MacOS/Orvane");
  // The same name, now a link to a folder, yields no executable.
  fs::create_directory_symlink(m.tmp.path(), dir / "OrvaneGame.app/Contents/MacOS/Orvane");
  EXPECT_FALSE(start()->localExecutable().has_value());
}

TEST(App, DestructionCancelsAndJoinsTasks) {
  Machine m;
  auto app = m.start();
  std::atomic<bool> ended = false;
  base::Context ctx = app->rootContext();
  // The task blocks until the root context ends. reset must cancel that context and wait for the
  // task before returning, so ended is already true below.
  AppTestPeer::tasks(*app).go([ctx, &ended] {
    ctx.wait();
    ended = true;
  });
  app.reset();
  EXPECT_TRUE(ended);
}

// The root context is derived from the one given: stopping the parent ends it, and destroying the
// App ends the second root without cancelling the context it came from.
TEST(App, ReplacedRootContextEndsWithItsParentAndTheApp) {
  Machine m;
  auto app = m.start();
  auto [parent, stopParent] = base::withCancel(base::Context::background());
  app->setRootContext(parent);
  base::Context root = app->rootContext();
  EXPECT_FALSE(root.done());
  stopParent();
  EXPECT_TRUE(root.done());

  auto [other, stopOther] = base::withCancel(base::Context::background());
  app->setRootContext(other);
  base::Context second = app->rootContext();
  app.reset();
  EXPECT_TRUE(second.done());
  EXPECT_FALSE(other.done());
}

}  // namespace
}  // namespace launcher
