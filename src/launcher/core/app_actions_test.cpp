// The page's actions on a real App: update checks, installs with cancel, the game,
// and the settings, against a loopback update server with real archives and a fake
// game script. Waits poll the snapshot with a bound; nothing sleeps to wait for a state.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <regex>
#include <thread>

#include "base/files.h"
#include "build_config.h"
#include "launcher/core/app.h"
#include "publish/signing.h"
#include "support/app_test_peer.h"
#include "support/error_matchers.h"
#include "support/release_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait_state.h"
#include "support/zip_builder.h"
#include "update/file_index.h"
#include "update/install.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;
using testing_support::FailedWith;
using testing_support::ReleaseServer;
using testing_support::Succeeded;

// Polls the snapshot until `done` holds; fails the test after `bound`.
State waitFor(App& app, const std::function<bool(const State&)>& done, std::chrono::milliseconds bound = 20s) {
  // Forwards to the shared state poller with a 20-second default bound; the concurrency test
  // passes 30s because its tasks may still be winding down when it starts waiting.
  return testing_support::waitForState(app, done, bound);
}
// Idle means no operation, no check and no game. Every action is accepted again at that point, and
// the snapshot no longer moves, so assertions can read it. A download held by a closed bodyGate
// never becomes idle; such waits need the gate opened or a Cancel first.
bool idle(const State& st) {
  return st.Busy == OperationKind::None && !st.Checking && !st.GameRunning;
}

// What an installation left beside the install folder. The old client and the archive
// go only after the installation has reported its end, so this waits a while for them.
std::vector<std::string> leftovers(const fs::path& folder) {
  // The names found on the last scan; an empty result is what every caller asserts.
  std::vector<std::string> names;
  testing_support::waitUntil(
      [&] {
        names.clear();
        for (const auto& e : fs::directory_iterator(folder)) {
          const std::string name = e.path().filename().string();
          // Only the install's own work files count: names with the client prefix (old client,
          // archive, staging) or the write-check prefix. The install folder itself and anything
          // else beside it are ignored.
          if (name.starts_with(".orvn-client-") || name.starts_with(".orvn-write-check-")) names.push_back(name);
        }
        // An empty list ends the wait at once. Otherwise the waitUntil call gives up after its
        // bound and returns the last scan's names, so a failing assertion shows what stayed.
        return names.empty();
      },
      10s, 5ms);
  return names;
}

// A player's machine: home, settings folder, launcher folder, an install folder
// below "spiele", and a game that records how it was started.
class Actions : public testing::Test {
 protected:
  testing_support::TempDir tmp;
  // HOME points into the temporary tree for as long as the fixture lives, and is restored
  // afterwards.
  testing_support::ScopedEnv home{"HOME", (tmp / "home").string()};
  // Passed to newApp as the per-user settings folder. The App's own folder, the settings file and
  // the client log are expected below it.
  fs::path configRoot = tmp / "home" / ".config";
  fs::path configDir = configRoot / "orvane";
  fs::path settings = configDir / "orvn-launcher.json";
  // Two levels below tmp, so the parent "spiele" is a folder of its own. The installer's work
  // files appear in that parent, and leftovers() scans it.
  fs::path installDir = tmp / "spiele" / "client";
  // The fake game writes its working folder and arguments here; tests compare the file after the
  // game has ended.
  fs::path record = tmp / "spiel-aufruf.txt";
  // A loopback release server whose gates can hold the manifest or an archive body mid-transfer,
  // and whose request log can be marked.
  ReleaseServer server;

  // The game: writes its working folder and arguments, a line on each output, and
  // ends with `exitCode`.
  std::string gameScript(int exitCode = 0, const std::string& extra = "") {
    // The record is written to a .tmp file and then renamed, so a reader never sees half of it.
    // Each argument lands on its own line: the start arguments "--a" and "b c" give the lines
    // "--a" and "b c".
    return "#!/bin/sh\n{ pwd; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > '" + record.string() +
           ".tmp'\nmv '" + record.string() + ".tmp' '" + record.string() + "'\n" + extra +
           "echo ausgabe\necho fehler >&2\nexit " + std::to_string(exitCode) + "\n";
  }

  // A client archive for `version` with enough data for several progress reports.
  fs::path clientZip(const std::string& version, int exitCode = 0) {
    // One archive file per version in tmp, reused by sizes and indexes that tests compute from it
    // later.
    const fs::path zip = tmp / ("client-" + version + ".zip");
    // A fixed seed makes assets.bin byte-identical in every version. Only data/version.txt differs
    // between releases, which is what the delta and repair messages ("1 von 3 Dateien") count.
    std::mt19937 noise(7);
    // 512 × 1024 = 524288 bytes of noise: enough data for several progress reports, and far above
    // the 64 KiB that delta and repair transfers are held under.
    std::string assets(512 * 1024, '\0');
    for (auto& c : assets) c = static_cast<char>(noise());
    // Three files: the executable script (mode 0755), the version text and the stored asset blob.
    testing_support::ZipBuilder(zip)
        .file("bin/orvane", gameScript(exitCode), 0755)
        .file("data/version.txt", version)
        .file("data/assets.bin", assets, 0644, ZIP_CM_STORE)
        .write();
    return zip;
  }
  void publish(const std::string& version) { server.publishClient(version, clientZip(version)); }
  // As publish, with the archive's file index beside it.
  void publishWithIndex(const std::string& version) {
    // The index is built from the very archive being served, so its sizes and digests match what
    // the server delivers.
    const fs::path zip = clientZip(version);
    server.publishClient(version, zip);
    auto index = update::BuildFileIndex(zip);
    // An ASSERT in a void helper only ends the helper; the test continues with whatever state it
    // reached.
    ASSERT_TRUE(index.has_value()) << index.error().text();
    server.indexClient(version, update::formatFileIndex(*index));
  }

  // An installation made by hand, as an earlier launcher would have left it.
  void installByHand(const std::string& version, const std::string& script) {
    // Writes the two marker files (version and executable path) but no file-index record, and no
    // assets. The repair tests rely on both: nothing tells which files belong to the client, and
    // most of the archive is missing.
    fs::create_directories(installDir / "bin");
    fs::create_directories(installDir / "data");
    ASSERT_THAT(base::writeFile(installDir / "bin/orvane", script, 0755), Succeeded());
    ASSERT_THAT(base::writeFile(installDir / "data/version.txt", version), Succeeded());
    ASSERT_THAT(base::writeFile(installDir / ".orvn-version", version + "\n"), Succeeded());
    ASSERT_THAT(base::writeFile(installDir / ".orvn-executable", "bin/orvane"), Succeeded());
  }

  options defaults() {
    // Every test's App reads the manifest URL from the options, marked explicit, so it always
    // points at the loopback server whatever mode the settings file names.
    options o;
    o.manifestURL = server.manifestURL();
    o.manifestExplicit = true;
    return o;
  }
  void saveSettings(const std::string& json) {
    // The settings folder may not exist yet on the first write.
    fs::create_directories(configDir);
    ASSERT_THAT(base::writeFile(settings, json), Succeeded());
  }
  std::unique_ptr<App> start(options o, std::vector<std::string> args = {"--a", "b c"}) {
    // The launcher path is a fake location under tmp; nothing there is executed. The arguments
    // default to "--a" and "b c", which the launch tests expect to reach the game.
    auto app = newApp(std::move(args), (tmp / "opt/orvn-launcher").string(), configRoot.string(), std::move(o));
    // Replaces the built-in manifest deadline before any check runs, so a held server fails a test
    // in seconds.
    app->setManifestDeadline(3s);
    return app;
  }
  // Signs manifests with the test key; trustTestKey makes an App trust exactly that key.
  std::function<std::string(std::string_view)> signer() {
    // The private key fixture is copied into tmp once per test and restricted to owner read/write
    // before any signing uses it.
    const fs::path key = tmp / "schluessel.pem";
    if (!fs::exists(key)) {
      fs::copy_file(fs::path(ORVN_FIXTURES) / "release-test-key.pem", key);
      fs::permissions(key, fs::perms(0600));
    }
    // A signing failure yields the text "?" as the signature, so it surfaces as a failed check in
    // the test rather than here.
    return [key](std::string_view bytes) { return publish::signWithKeyFile(key, bytes).value_or("?") + "\n"; };
  }
  void trustTestKey(App& app) {
    // A fixture that does not parse yields an empty key list, which the next assertion catches.
    auto keys = update::parsePublicKeys(testing_support::readBytes(fs::path(ORVN_FIXTURES) / "release-test-key.pub"))
                    .value_or(std::vector<update::PublicKey>{});
    // Exactly one key, so the App trusts the test key and no other.
    ASSERT_EQ(keys.size(), 1u);
    app.setReleaseKeys(keys);
  }
  std::unique_ptr<App> start() {
    // Only the parent is created. The install folder itself comes into being with the first
    // installation, which DetailsTellWhatAnUpdateWouldFetch depends on for its free-space figure.
    fs::create_directories(installDir.parent_path());
    // The install folder comes from the settings file, not from an option, so the App may write
    // the settings file back.
    saveSettings(R"({"install_dir": ")" + installDir.string() + R"("})");
    return start(defaults());
  }
  State check(App& app) {
    // EXPECT rather than ASSERT: a refused check still returns a snapshot for the caller to
    // inspect.
    EXPECT_THAT(app.CheckUpdates(), Succeeded());
    // Returns the first snapshot with the check over, whether it succeeded or failed.
    return waitFor(app, [](const State& st) { return !st.Checking; });
  }
  // Each archive writes its own version into this file, so it reveals which client's files are on
  // disk.
  std::string installedData() { return testing_support::readBytes(installDir / "data/version.txt"); }
};

TEST(ClientDecision, FollowsTheTable) {
  // One row per situation: published and installed version, whether the installed client can
  // start, whether LAN mode is on, and the expected update and switch flags.
  struct Case {
    std::string published, installed;
    bool canLaunch, lan;
    bool update, switchTo;
  } cases[] = {
      {"1.1.0", "1.0.0", true, false, true, false},   // newer
      {"1.1.0", "1.0.0", false, true, true, false},   // newer, LAN
      {"1.0.0", "1.0.0", false, false, true, false},  // same but nothing startable
      {"0.0.0", "0.0.0", false, false, true, false},  // nothing installed, nothing published
      {"1.0.0", "1.0.0", true, false, false, false},  // same, startable
      {"1.0.0", "1.0.0", true, true, false, false},
      {"1.0.0", "1.2.0", true, false, false, true},  // installed is newer: switch offered
      {"1.0.0", "1.2.0", true, true, true, false},   // LAN goes back
      {"1.0.0", "1.0.0+b", true, false, false, true},  // same order, other text
      {"1.0.0", "1.0.0+b", true, true, true, false},
  };
  // The trace names the row, so a failure shows which combination broke.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.published + " vs " + c.installed + (c.canLaunch ? " startable" : "") + (c.lan ? " lan" : ""));
    auto d = decideClient(c.published, c.installed, c.canLaunch, c.lan);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->Update, c.update);
    EXPECT_EQ(d->Switch, c.switchTo);
  }
  // A published version that is not a semantic version is an error whose text names the offending
  // value.
  EXPECT_THAT(decideClient("1.x", "1.0.0", true, false).error().text(), HasSubstr("1.x"));
}

TEST_F(Actions, EvaluationOfClientAndLauncherReleases) {
  // Artifacts are keyed by this build's platform key. "other-os" and empty maps stand for a
  // release without a build for this platform.
  const std::string key = build::kPlatformKey;
  // A minimal artifact for this platform. Its digest "00" is never checked, because these cases
  // only evaluate the manifest and install nothing.
  const std::string artifact = R"({")" + key + R"(": {"url": "files/x.zip", "sha256": "00"}})";
  struct Case {
    std::string name, manifest;
    std::string clientError, launcherError, launcherAvailable;
    bool clientUpdate, launcherUpdate;
  } cases[] = {
      {"no desktop release",
       R"({"schema_version":1,"launcher":{"version":"0.1.0"},"client":{"version":"2.0.0","artifacts":)" + artifact +
           "}}",
       "", kNoDesktopRelease, "", true, false},
      {"client without our platform, newer desktop launcher",
       R"({"schema_version":1,"launcher":{"version":"0.1.0","desktop":{"version":"9.0.0","artifacts":)" + artifact +
           R"(}},"client":{"version":"2.0.0","artifacts":{"other-os": {"url": "x", "sha256": "00"}}}})",
       "kein Artefakt für Plattform \"" + key + "\"", "", "9.0.0", false, true},
      {"desktop launcher without our platform",
       R"({"schema_version":1,"launcher":{"version":"0.1.0","desktop":{"version":"9.0.0","artifacts":{}}},)"
       R"("client":{"version":"2.0.0","artifacts":)" +
           artifact + "}}",
       "", "kein Artefakt für Plattform \"" + key + "\"", "9.0.0", true, false},
      {"older desktop launcher, unparsable client version",
       R"({"schema_version":1,"launcher":{"version":"0.1.0","desktop":{"version":"0.0.1","artifacts":)" + artifact +
           R"(}},"client":{"version":"zwei","artifacts":)" + artifact + "}}",
       "keine semantische Version", "", "0.0.1", false, false},
  };
  // Each case gets a fresh App, so no offer or error from the previous manifest carries over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.setManifest(c.manifest);
    auto app = start(defaults());
    State st = check(*app);
    EXPECT_TRUE(st.Online) << st.Error;
    // HasSubstr with an empty expectation always matches; the next line adds that ClientError is
    // empty exactly when no error is expected.
    EXPECT_THAT(st.ClientError, HasSubstr(c.clientError));
    EXPECT_EQ(c.clientError.empty(), st.ClientError.empty());
    EXPECT_EQ(st.LauncherError, c.launcherError);
    EXPECT_EQ(st.LauncherAvailable, c.launcherAvailable);
    EXPECT_EQ(st.ClientUpdate, c.clientUpdate);
    EXPECT_EQ(st.LauncherUpdate, c.launcherUpdate);
    // Nothing is installed in these cases, so no case offers a switch.
    EXPECT_FALSE(st.ClientSwitch);
  }
}

TEST_F(Actions, CheckSuccessAndFailure) {
  publish("1.0.0");
  auto app = start();
  State st = check(*app);
  EXPECT_TRUE(st.Online);
  EXPECT_EQ(st.Error, "");
  // LastChecked is a wall-clock "HH:MM". The regex allows hours 00 to 29, which is loose but
  // enough to catch other formats.
  EXPECT_TRUE(std::regex_match(st.LastChecked, std::regex("[0-2][0-9]:[0-5][0-9]"))) << st.LastChecked;
  EXPECT_EQ(st.ClientAvailable, "1.0.0");
  EXPECT_TRUE(st.ClientUpdate);
  const std::string lastChecked = st.LastChecked;

  // A manifest that is not JSON makes the next check fail with a reading error.
  server.setManifest("{kaputt");
  st = check(*app);
  EXPECT_FALSE(st.Online);
  EXPECT_THAT(st.Error, StartsWith(std::string(kCheckFailed) + "Manifest lesen: "));
  // A failed check keeps the time of the last successful one.
  EXPECT_EQ(st.LastChecked, lastChecked);
  EXPECT_EQ(st.ClientAvailable, "");
  EXPECT_FALSE(st.ClientUpdate);
  // The failed check forgot the manifest: nothing can be installed from it.
  EXPECT_THAT(app->InstallClient(), FailedWith(kCheckFirst));
}

TEST_F(Actions, CheckEndsAtItsDeadline) {
  publish("1.0.0");
  auto app = start();
  // 200ms against a server that never answers the manifest; the error must come from this
  // deadline, not from the fixture's 3s.
  app->setManifestDeadline(200ms);
  // A closed manifest gate holds the server's manifest response until the gate is opened, which
  // here never happens.
  server.manifestGate.close();
  State st = check(*app);
  EXPECT_THAT(st.Error, StartsWith(kCheckFailed));
  EXPECT_THAT(st.Error, HasSubstr("Zeitlimit überschritten"));
  EXPECT_FALSE(st.Online);
}

TEST_F(Actions, RefusalsWhileBusyOrChecking) {
  publish("1.0.0");
  auto app = start();
  // Holding the manifest keeps the first check running while the refusals below are tried.
  server.manifestGate.close();
  ASSERT_THAT(app->CheckUpdates(), Succeeded());
  EXPECT_THAT(app->CheckUpdates(), FailedWith(kActionRunning));
  // During a check an install is refused for lack of an offer (kCheckFirst), not as a running
  // action.
  EXPECT_THAT(app->InstallClient(), FailedWith(kCheckFirst));
  server.manifestGate.open();
  waitFor(*app, [](const State& st) { return !st.Checking; });

  // Holds the archive body mid-transfer, so the install stays in its cancellable download for
  // every refusal below.
  server.bodyGate.close();
  ASSERT_THAT(app->InstallClient(), Succeeded());
  waitFor(*app, [](const State& st) { return st.CanCancel; });
  const State before = app->GetState();
  EXPECT_THAT(app->InstallClient(), FailedWith(kFinishFirst));
  EXPECT_THAT(app->CheckUpdates(), FailedWith(kActionRunning));
  // Settings changes and folder choices answer kFinishFirst, while a second launch answers
  // kGameOrActionRunning: each action has its own refusal text.
  EXPECT_THAT(app->SaveNetwork("lan", ""), FailedWith(kFinishFirst));
  EXPECT_THAT(app->ChooseInstallDir(), FailedWith(kFinishFirst));
  EXPECT_THAT(app->LaunchClient(), FailedWith(kGameOrActionRunning));
  // A refused action leaves both the running operation and the error line as they were.
  EXPECT_EQ(app->GetState().Busy, before.Busy);
  EXPECT_EQ(app->GetState().Error, "");
  // Without the Cancel the held download would never end, and the idle wait would run into its
  // bound.
  app->Cancel();
  waitFor(*app, idle);
}

TEST_F(Actions, FreshInstallThenUpdateWithProgress) {
  publish("1.0.0");
  auto app = start();
  ASSERT_TRUE(check(*app).ClientUpdate);
  server.bodyGate.close();
  ASSERT_THAT(app->InstallClient(), Succeeded());
  // Waits for real progress while the gate still holds the rest of the body.
  State mid = waitFor(*app, [](const State& st) { return st.Written > 0 && st.CanCancel; });
  EXPECT_EQ(mid.Busy, OperationKind::Client);
  EXPECT_EQ(mid.Phase, OperationPhase::Downloading);
  // The gate holds back part of the archive, so fewer bytes are written than announced.
  EXPECT_GT(mid.Total, mid.Written);
  server.bodyGate.open();
  State done = waitFor(*app, idle);
  EXPECT_EQ(done.Error, "");
  EXPECT_EQ(done.Message, kClientReady);
  EXPECT_EQ(done.ClientVersion, "1.0.0");
  EXPECT_TRUE(done.CanLaunch);
  EXPECT_FALSE(done.ClientUpdate || done.ClientSwitch);
  // A completed download reports as many bytes written as announced.
  EXPECT_EQ(done.Written, done.Total);
  EXPECT_EQ(installedData(), "1.0.0");
  EXPECT_THAT(testing_support::readBytes(settings), HasSubstr(installDir.string()));

  publish("1.1.0");
  ASSERT_TRUE(check(*app).ClientUpdate);
  ASSERT_THAT(app->InstallClient(), Succeeded());
  done = waitFor(*app, idle);
  EXPECT_EQ(done.ClientVersion, "1.1.0");
  EXPECT_EQ(installedData(), "1.1.0");
  // The update to 1.1.0 removed the old client and its archive beside the install folder.
  EXPECT_EQ(leftovers(installDir.parent_path()), std::vector<std::string>{});
}

TEST_F(Actions, DeltaUpdateSaysWhatItFetchedOrWhyTheWholeArchiveCame) {
  publishWithIndex("1.0.0");
  auto app = start();
  ASSERT_TRUE(check(*app).ClientUpdate);
  ASSERT_THAT(app->InstallClient(), Succeeded());
  State done = waitFor(*app, idle);
  // A first installation has nothing to build on; the ready message stands alone.
  EXPECT_EQ(done.Message, kClientReady);

  publishWithIndex("1.1.0");
  // A marker in the server's request log. The count below only considers requests made after it.
  server.mark("1.1.0");
  ASSERT_TRUE(check(*app).ClientUpdate);
  const Details offered = app->GetDetails();
  // With the 1.0.0 install and the published index, the offer is already sized as a delta before
  // the install starts.
  ASSERT_TRUE(offered.DownloadIsDelta);
  ASSERT_THAT(app->InstallClient(), Succeeded());
  done = waitFor(*app, idle);
  EXPECT_EQ(done.Error, "");
  // Only data/version.txt differs: a few bytes, not the half megabyte of assets.
  EXPECT_THAT(done.Message, StartsWith(std::string(kClientReady) + " Delta-Update: 1 von 3 Dateien geändert, "));
  EXPECT_EQ(done.Written, done.Total);
  EXPECT_LT(done.Total, 64 * 1024);
  // The offer's figure is the update's own plan, and the index the check fetched served both.
  EXPECT_EQ(done.Total, offered.DownloadBytes);
  const auto log = server.log();
  // Exactly one index request after the marker: the check fetched it, and the install reused that
  // copy instead of fetching again.
  EXPECT_EQ(std::count(std::find(log.begin(), log.end(), "1.1.0"), log.end(), "/files/client-1.1.0.zip.index.json"),
            1);
  EXPECT_EQ(installedData(), "1.1.0");
  EXPECT_EQ(leftovers(installDir.parent_path()), std::vector<std::string>{});

  publishWithIndex("1.2.0");
  // Replaces the published index with an empty JSON object. The install falls back to the whole
  // archive and names the reason after the ready message.
  server.addFile("client-1.2.0.zip.index.json", "{}");
  ASSERT_TRUE(check(*app).ClientUpdate);
  ASSERT_THAT(app->InstallClient(), Succeeded());
  done = waitFor(*app, idle);
  EXPECT_EQ(done.Error, "");
  EXPECT_THAT(done.Message, StartsWith(std::string(kClientReady) + " Ganzes Archiv geladen: Dateiindex ungültig: "));
  EXPECT_EQ(installedData(), "1.2.0");
  EXPECT_EQ(leftovers(installDir.parent_path()), std::vector<std::string>{});
}

// The figures beside an offer: the archive, or, with an installation record and a file
// index, only the files the installed client lacks; and the space free where the
// install folder goes.
TEST_F(Actions, DetailsTellWhatAnUpdateWouldFetch) {
  publishWithIndex("1.0.0");
  auto app = start();
  // Before any check there is no offer: -1 stands for unknown sizes.
  EXPECT_EQ(app->GetDetails().DownloadBytes, -1);
  // Nothing installed, and the install folder not made yet: its parent's file system counts.
  ASSERT_TRUE(check(*app).ClientUpdate);
  Details d = app->GetDetails();
  // On a fresh folder the whole archive is the download, so both figures equal the archive's file
  // size.
  const auto firstArchive = static_cast<std::int64_t>(fs::file_size(tmp / "client-1.0.0.zip"));
  EXPECT_EQ(d.ArchiveBytes, firstArchive);
  EXPECT_EQ(d.DownloadBytes, firstArchive);
  EXPECT_FALSE(d.DownloadIsDelta);
  // The install folder does not exist yet; the free space is measured on its parent's file system.
  EXPECT_GT(d.FreeBytes, 0);

  installByHand("1.0.0", gameScript());
  auto installed = update::BuildFileIndex(tmp / "client-1.0.0.zip");
  ASSERT_TRUE(installed.has_value()) << installed.error().text();
  // The index-record file written into the install folder tells which files the installed 1.0.0
  // consists of; without it no delta can be judged.
  ASSERT_THAT(base::writeFile(installDir / update::kIndexMarker, update::formatFileIndex(*installed)), Succeeded());
  publishWithIndex("1.1.0");
  auto offered = update::BuildFileIndex(tmp / "client-1.1.0.zip");
  ASSERT_TRUE(offered.has_value()) << offered.error().text();
  std::int64_t changed = 0;
  // The compressed size of the one changed file is the expected delta download. The other two
  // files already match the record.
  for (const auto& e : offered->entries) {
    if (e.path == "data/version.txt") changed = static_cast<std::int64_t>(e.compressedSize);
  }
  ASSERT_GT(changed, 0);
  const auto archive = static_cast<std::int64_t>(fs::file_size(tmp / "client-1.1.0.zip"));

  ASSERT_TRUE(check(*app).ClientUpdate);
  d = app->GetDetails();
  EXPECT_TRUE(d.DownloadIsDelta);
  // With the record, the index and a newer version, the download shrinks to the changed file's
  // compressed bytes.
  EXPECT_EQ(d.DownloadBytes, changed);
  EXPECT_EQ(d.ArchiveBytes, archive);

  // An index that does not check out leaves the whole archive, and the check stands.
  server.addFile("client-1.1.0.zip.index.json", "{}");
  State st = check(*app);
  EXPECT_TRUE(st.ClientUpdate);
  EXPECT_EQ(st.Error, "");
  d = app->GetDetails();
  EXPECT_FALSE(d.DownloadIsDelta);
  EXPECT_EQ(d.DownloadBytes, archive);

  // Without the record nothing tells which files the installed client has.
  publishWithIndex("1.1.0");
  fs::remove(installDir / update::kIndexMarker);
  ASSERT_TRUE(check(*app).ClientUpdate);
  d = app->GetDetails();
  EXPECT_FALSE(d.DownloadIsDelta);
  EXPECT_EQ(d.DownloadBytes, archive);

  // A failed check offers nothing to size.
  server.setManifest("kaputt");
  EXPECT_NE(check(*app).Error, "");
  d = app->GetDetails();
  // Both sizes return to -1 after a failed check, while the free space is still reported because
  // it does not depend on the offer.
  EXPECT_EQ(d.ArchiveBytes, -1);
  EXPECT_EQ(d.DownloadBytes, -1);
  EXPECT_GT(d.FreeBytes, 0);
}

// When a repair may start, and what refuses it; while it runs it is the client operation.
TEST_F(Actions, RepairIsOfferedOnlyForTheInstalledVersionPublishedWithAnIndex) {
  // RepairAvailable from the figures is the page's view of whether RepairClient would start.
  const auto offered = [](App& app) { return app.GetDetails().RepairAvailable; };
  publish("1.0.0");
  {
    // A separate App with nothing installed: repair is refused as having nothing to repair, even
    // after a successful check.
    auto app = start();
    ASSERT_TRUE(check(*app).Online);
    EXPECT_FALSE(offered(*app));
    EXPECT_THAT(app->RepairClient(), FailedWith(kNothingToRepair));
  }

  installByHand("1.0.0", gameScript());
  // A new App after the hand install. Until a check has run, repair is refused with kCheckFirst.
  auto app = start();
  EXPECT_FALSE(offered(*app));
  EXPECT_THAT(app->RepairClient(), FailedWith(kCheckFirst));
  // Same version, but no artifact for this platform. The refusal passes on the manifest's platform
  // error.
  server.setManifest(R"({"schema_version":1,"launcher":{"version":"0.1.0"},"client":{"version":"1.0.0",)"
                     R"("artifacts":{"other-os": {"url": "x", "sha256": "00"}}}})");
  ASSERT_TRUE(check(*app).Online);
  EXPECT_FALSE(offered(*app));
  EXPECT_THAT(app->RepairClient().text(), HasSubstr("kein Artefakt für Plattform"));
  // A failed check forgets the offer, so the refusal is again kCheckFirst.
  server.setManifest("{kaputt");
  ASSERT_FALSE(check(*app).Online);
  EXPECT_FALSE(offered(*app));
  EXPECT_THAT(app->RepairClient(), FailedWith(kCheckFirst));

  // A repair never changes the version, and it checks against the release's index.
  publish("1.0.0");
  ASSERT_TRUE(check(*app).Online);
  EXPECT_FALSE(offered(*app));
  EXPECT_THAT(app->RepairClient(),
              FailedWith("Reparatur nicht möglich: Für Client 1.0.0 ist kein Dateiindex veröffentlicht, gegen den "
                         "sich die installierten Dateien prüfen ließen."));
  // A newer release is offered as an update; repair is refused because it would change the
  // version.
  publishWithIndex("1.1.0");
  ASSERT_TRUE(check(*app).ClientUpdate);
  EXPECT_FALSE(offered(*app));
  EXPECT_THAT(app->RepairClient(),
              FailedWith("Reparatur nicht möglich: Client 1.0.0 wird nicht mehr angeboten (veröffentlicht ist 1.1.0). "
                         "Aktualisieren Sie den Client stattdessen."));
  EXPECT_EQ(app->GetState().Error, "");
  EXPECT_EQ(installedData(), "1.0.0");

  publishWithIndex("1.0.0");
  ASSERT_TRUE(check(*app).Online);
  EXPECT_TRUE(offered(*app));
  // While a new check runs, the last offer no longer counts: repair is neither offered nor
  // accepted.
  server.manifestGate.close();
  ASSERT_THAT(app->CheckUpdates(), Succeeded());
  EXPECT_FALSE(offered(*app));
  EXPECT_THAT(app->RepairClient(), FailedWith(kCheckFirst));
  server.manifestGate.open();
  waitFor(*app, [](const State& st) { return !st.Checking; });
  // Once the check ends, the same published 1.0.0 with an index makes repair available again.
  EXPECT_TRUE(offered(*app));

  // The assets were never installed by hand, so the repair downloads the whole archive,
  // held half-way.
  const std::string mostlyMissing = "mehr als die Hälfte des Archivs ist geändert";
  server.bodyGate.close();
  ASSERT_THAT(app->RepairClient(), Succeeded());
  State mid = waitFor(*app, [](const State& st) { return st.Phase == OperationPhase::Downloading && st.Written > 0; });
  EXPECT_EQ(mid.Busy, OperationKind::Client);
  EXPECT_TRUE(mid.CanCancel);
  EXPECT_EQ(mid.Message, wholeArchiveText(mostlyMissing));
  Details details = app->GetDetails();
  EXPECT_TRUE(details.Repairing);
  EXPECT_FALSE(details.RepairAvailable);
  EXPECT_THAT(app->RepairClient(), FailedWith(kFinishFirst));
  // During the repair, install answers kCheckFirst rather than kFinishFirst: published and
  // installed versions are equal and startable, so no install is on offer at all.
  EXPECT_THAT(app->InstallClient(), FailedWith(kCheckFirst));
  EXPECT_THAT(app->CheckUpdates(), FailedWith(kActionRunning));
  app->Cancel();
  State st = waitFor(*app, idle);
  server.bodyGate.open();
  // The cancel leaves the old installation and its version; the message is the repair's own cancel
  // text.
  EXPECT_EQ(st.Message, kRepairCancelled);
  EXPECT_EQ(st.Error, "");
  EXPECT_FALSE(app->GetDetails().Repairing);
  EXPECT_EQ(installedData(), "1.0.0");
  EXPECT_EQ(leftovers(installDir.parent_path()), std::vector<std::string>{});

  // A running game refuses it too.
  ASSERT_THAT(app->LaunchClient(), Succeeded());
  if (app->GetState().GameRunning) {
    EXPECT_FALSE(offered(*app));
    EXPECT_THAT(app->RepairClient(), FailedWith(kFinishFirst));
  }
  waitFor(*app, [](const State& s) { return !s.GameRunning; });

  // The whole archive of the installed version repairs it, and what the player added
  // stays: this client has no record, so the release's index says what is the client's.
  ASSERT_THAT(base::writeFile(installDir / "data/version.txt", "kaputt"), Succeeded());
  fs::create_directories(installDir / "saves");
  ASSERT_THAT(base::writeFile(installDir / "saves/flug.sav", "Spielstand"), Succeeded());
  // The symlink must come back as a link to the same name, not as a copy of its target.
  fs::create_symlink("flug.sav", installDir / "saves/aktuell.sav");
  ASSERT_THAT(app->RepairClient(), Succeeded());
  st = waitFor(*app, idle);
  EXPECT_EQ(st.Error, "");
  EXPECT_EQ(st.Message, std::string(kClientRepaired) + " " + wholeArchiveDoneText(mostlyMissing));
  EXPECT_EQ(installedData(), "1.0.0");
  // 512 × 1024 bytes again: the missing assets were restored from the archive.
  EXPECT_EQ(fs::file_size(installDir / "data/assets.bin"), 512u * 1024);
  EXPECT_EQ(testing_support::readBytes(installDir / "saves/flug.sav"), "Spielstand");
  EXPECT_EQ(fs::read_symlink(installDir / "saves/aktuell.sav"), "flug.sav");
  EXPECT_FALSE(app->GetDetails().Repairing);
  // After a repair that succeeded, the same conditions still hold, so repair is offered again.
  EXPECT_TRUE(offered(*app));
}

TEST_F(Actions, RepairFetchesOnlyWhatIsDamagedAndLeavesAnIntactClientInPlace) {
  publishWithIndex("1.0.0");
  auto app = start();
  ASSERT_TRUE(check(*app).ClientUpdate);
  ASSERT_THAT(app->InstallClient(), Succeeded());
  ASSERT_EQ(waitFor(*app, idle).ClientVersion, "1.0.0");
  ASSERT_EQ(leftovers(installDir.parent_path()), std::vector<std::string>{});
  // This install from the archive wrote an index record. Changing one byte damages exactly one of
  // the three files.
  ASSERT_THAT(base::writeFile(installDir / "data/version.txt", "1.0.X"), Succeeded());
  // What the player added to the client is no part of it and stays as it is.
  ASSERT_THAT(base::writeFile(installDir / "data/user.cfg", "fov=90"), Succeeded());
  fs::create_directories(installDir / "mods/leer");
  const auto playersFiles = [&] {
    EXPECT_EQ(testing_support::readBytes(installDir / "data/user.cfg"), "fov=90");
    EXPECT_TRUE(fs::is_directory(installDir / "mods/leer"));
  };

  server.mark("Reparatur");
  ASSERT_THAT(app->RepairClient(), Succeeded());
  State st = waitFor(*app, idle);
  EXPECT_EQ(st.Error, "");
  EXPECT_THAT(st.Message,
              StartsWith(std::string(kClientRepaired) + " Reparatur: 1 von 3 Dateien fehlte oder war beschädigt, "));
  EXPECT_EQ(st.Written, st.Total);
  EXPECT_LT(st.Total, 64 * 1024);  // a few bytes, not the half megabyte of assets
  EXPECT_EQ(installedData(), "1.0.0");
  playersFiles();
  EXPECT_EQ(leftovers(installDir.parent_path()), std::vector<std::string>{});

  // The install folder's inode before the intact repair. An equal inode afterwards shows the
  // folder was not replaced by a fresh copy.
  struct stat folder {};
  ASSERT_EQ(::stat(installDir.c_str(), &folder), 0);
  server.mark("intakt");
  ASSERT_THAT(app->RepairClient(), Succeeded());
  st = waitFor(*app, idle);
  EXPECT_EQ(st.Error, "");
  // Nothing differs from the index, so the message reports all three intact and no ready prefix.
  EXPECT_EQ(st.Message, "Alle 3 Dateien sind intakt, es wurde nichts geladen.");
  struct stat after {};
  ASSERT_EQ(::stat(installDir.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, folder.st_ino);
  playersFiles();
  const auto log = server.log();
  const auto since = std::find(log.begin(), log.end(), "intakt");
  ASSERT_NE(since, log.end());
  // After the marker the intact repair asked the server only for the index, never for the archive.
  EXPECT_EQ(std::vector<std::string>(since + 1, log.end()),
            std::vector<std::string>{"/files/client-1.0.0.zip.index.json"});
}

TEST_F(Actions, OldClientGoesAfterReadyWithoutBlockingWhatComesNext) {
  // An old client of many files takes a while to remove; the update reports ready
  // before that, and what the player does next must not trip over the removal.
  installByHand("1.0.0", gameScript());
  // 2000 small files spread over 40 folders make the old client's removal take noticeably longer
  // than the update's own work.
  for (int i = 0; i < 2000; ++i) {
    const fs::path dir = installDir / "data" / fmt::format("set{}", i % 40);
    fs::create_directories(dir);
    ASSERT_THAT(base::writeFile(dir / fmt::format("asset{}", i), "x"), Succeeded());
  }
  publish("1.1.0");
  auto app = start();
  ASSERT_TRUE(check(*app).ClientUpdate);
  ASSERT_THAT(app->InstallClient(), Succeeded());
  State ready = waitFor(*app, idle);
  ASSERT_EQ(ready.ClientVersion, "1.1.0") << ready.Error;

  // At once: the game starts, and the next update installs instead of finding the
  // install folder locked.
  EXPECT_THAT(app->LaunchClient(), Succeeded());
  waitFor(*app, [](const State& st) { return !st.GameRunning; });
  publish("1.2.0");
  ASSERT_TRUE(check(*app).ClientUpdate);
  // The next install waits for the previous removal to finish rather than failing on a locked
  // install folder.
  ASSERT_THAT(app->InstallClient(), Succeeded());
  State next = waitFor(*app, idle);
  EXPECT_EQ(next.Error, "");
  EXPECT_EQ(next.ClientVersion, "1.2.0");
  EXPECT_EQ(installedData(), "1.2.0");
  EXPECT_EQ(leftovers(installDir.parent_path()), std::vector<std::string>{});
  // The 1.2.0 install contains only the archive's files; the hand-made asset folders are gone with
  // the old client.
  EXPECT_FALSE(fs::exists(installDir / "data/set0"));
}

TEST_F(Actions, CancelDuringTheDownloadKeepsTheOldInstallation) {
  installByHand("1.0.0", gameScript());
  publish("2.0.0");
  auto app = start();
  ASSERT_TRUE(check(*app).ClientUpdate);
  server.bodyGate.close();
  ASSERT_THAT(app->InstallClient(), Succeeded());
  // At least one chunk has been written before the cancel, so the cancel interrupts a partial
  // download.
  waitFor(*app, [](const State& st) { return st.Written > 0; });
  app->Cancel();
  State st = waitFor(*app, idle);
  server.bodyGate.open();
  EXPECT_EQ(st.Message, kCancelledMessage);
  EXPECT_EQ(st.Error, "");
  EXPECT_EQ(st.ClientVersion, "1.0.0");
  // The offer survives the cancel; the same install can be started again without a new check.
  EXPECT_TRUE(st.ClientUpdate);  // the same update can be asked for again
  EXPECT_EQ(leftovers(installDir.parent_path()), std::vector<std::string>{});
  // The old installation still launches after the cancel.
  EXPECT_THAT(app->LaunchClient(), Succeeded());
  waitFor(*app, [](const State& s) { return !s.GameRunning; });
}

TEST_F(Actions, CancelRacingTheCommitInstallsAllOrNothing) {
  auto app = start();
  int cancelled = 0, installed = 0;
  std::mt19937 rng(11);
  // Twelve rounds, each with a new version, so a round that installs always changes the version on
  // disk.
  for (int i = 1; i <= 12; ++i) {
    SCOPED_TRACE(i);
    const std::string version = "1.0." + std::to_string(i);
    const std::string before = app->GetState().ClientVersion;
    publish(version);
    ASSERT_TRUE(check(*app).ClientUpdate);
    ASSERT_THAT(app->InstallClient(), Succeeded());
    // Waits until the install has left its preparing phase, so the cancel lands somewhere between
    // download and commit.
    waitFor(*app, [](const State& st) { return st.Phase != OperationPhase::Preparing; });
    // A random delay of 0 to 2999 microseconds, seeded, spreads the cancel over download,
    // unpacking and commit across rounds.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    app->Cancel();
    State st = waitFor(*app, idle);
    EXPECT_EQ(st.Error, "");
    // Either the cancel came before the commit and the old version stands, or the commit won and
    // the new version is complete on disk. No mixture, no error, and nothing left beside the
    // folder.
    if (st.Message == kCancelledMessage) {
      ++cancelled;
      EXPECT_EQ(st.ClientVersion, before);
    } else {
      ++installed;
      EXPECT_EQ(st.Message, kClientReady);
      EXPECT_EQ(st.ClientVersion, version);
      EXPECT_EQ(installedData(), version);
    }
    EXPECT_EQ(leftovers(installDir.parent_path()), std::vector<std::string>{});
  }
  // Every round ended in exactly one of the two outcomes.
  EXPECT_EQ(cancelled + installed, 12);
}

TEST_F(Actions, FailedInstallsLeaveTheOldInstallationAndNoFiles) {
  installByHand("1.0.0", gameScript());
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
  } cases[] = {
      {"digest does not match",
       [&] {
         // The archive is served intact, but the manifest names the digest of other content, so
         // verification fails after the download.
         server.publishClient("2.0.0", clientZip("2.0.0"));
         server.setManifest(R"({"schema_version":1,"launcher":{"version":"0.1.0"},"client":{"version":"2.0.0",)"
                            R"("artifacts":{")" + std::string(build::kPlatformKey) +
                            R"(":{"url":"files/client-2.0.0.zip","executable":"bin/orvane","sha256":")" +
                            testing_support::sha256Hex("etwas anderes") + R"("}}}})");
       },
       "SHA-256"},
      {"archive missing on the server",
       [&] {
         // The manifest points at an archive the server does not have; the error carries the HTTP
         // status.
         server.setManifest(R"({"schema_version":1,"launcher":{"version":"0.1.0"},"client":{"version":"2.0.0",)"
                            R"("artifacts":{")" + std::string(build::kPlatformKey) +
                            R"(":{"url":"files/fehlt.zip","executable":"bin/orvane","sha256":"00"}}}})");
       },
       "404"},
      {"no executable path",
       [&] { server.publishClient("2.0.0", clientZip("2.0.0"), ""); },
       kNoExecutablePath},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // A new App per case, so each reads the manifest that case arranged.
    auto app = start();
    ASSERT_TRUE(check(*app).ClientUpdate);
    ASSERT_THAT(app->InstallClient(), Succeeded());
    State st = waitFor(*app, idle);
    EXPECT_THAT(st.Error, HasSubstr(c.error));
    // After any of these failures the hand-made 1.0.0 stays installed, launchable and still
    // offered an update.
    EXPECT_EQ(st.ClientVersion, "1.0.0");
    EXPECT_TRUE(st.CanLaunch);
    EXPECT_TRUE(st.ClientUpdate);
    EXPECT_EQ(installedData(), "1.0.0");
    EXPECT_EQ(leftovers(installDir.parent_path()), std::vector<std::string>{});
  }
}

TEST_F(Actions, AnotherLauncherInstallingThereRefusesTheInstall) {
  installByHand("1.0.0", gameScript());
  publish("2.0.0");
  auto app = start();
  ASSERT_TRUE(check(*app).ClientUpdate);
  // What a terminal launcher in the middle of its own update holds.
  auto other = update::LockInstallFolder(installDir.string());
  ASSERT_TRUE(other.has_value()) << other.error().text();
  ASSERT_THAT(app->InstallClient(), Succeeded());
  State st = waitFor(*app, idle);
  // The refusal names the parent folder, where the lock lives, and comes before any byte is
  // downloaded.
  EXPECT_EQ(st.Error, "Es läuft bereits eine Installation im Ordner " + installDir.parent_path().string());
  EXPECT_EQ(st.Written, 0);
  EXPECT_EQ(installedData(), "1.0.0");
  EXPECT_EQ(leftovers(installDir.parent_path()), std::vector<std::string>{});
}

TEST_F(Actions, InstallFolderOptionKeepsTheSettingsFile) {
  publish("1.0.0");
  saveSettings(R"({"install_dir": "/gespeichert"})");
  const std::string saved = testing_support::readBytes(settings);
  options o = defaults();
  // The install folder given as an option serves this run only. The settings file's saved folder
  // must stay as it was, byte for byte.
  o.installDir = (tmp / "anderswo").string();
  auto app = start(o);
  ASSERT_TRUE(check(*app).ClientUpdate);
  ASSERT_THAT(app->InstallClient(), Succeeded());
  State st = waitFor(*app, idle);
  EXPECT_EQ(st.Error, "");
  EXPECT_EQ(st.ClientVersion, "1.0.0");
  EXPECT_TRUE(fs::exists(tmp / "anderswo/bin/orvane"));
  EXPECT_EQ(testing_support::readBytes(settings), saved);
}

TEST_F(Actions, LaunchPassesArgumentsAndReportsTheEnd) {
  // The game holds until the test has seen it running; a game that ends at once may
  // already be reported as ended.
  const fs::path gate = tmp / "weiter";
  // Exit code 3 after the gate opens. The gate keeps the game alive until the test has seen
  // GameRunning.
  installByHand("1.0.0", gameScript(3, "while [ ! -e '" + gate.string() + "' ]; do sleep 0.01; done\n"));
  // LAN mode from the settings file: the game receives extra arguments after the launcher's own.
  saveSettings(R"({"install_dir": ")" + installDir.string() + R"(", "network_mode": "lan"})");
  options o = defaults();
  auto app = start(o);
  ASSERT_THAT(app->LaunchClient(), Succeeded());
  // The state shows the game running as soon as LaunchClient returns; no wait is needed.
  State st = app->GetState();
  EXPECT_TRUE(st.GameRunning);
  EXPECT_EQ(st.Message, kGameRunningMessage);
  ASSERT_THAT(base::writeFile(gate, ""), Succeeded());
  st = waitFor(*app, [](const State& s) { return !s.GameRunning; });
  EXPECT_EQ(st.Message, kGameEndedMessage);
  const std::string log = (configDir / kClientLogName).string();
  // A non-zero exit is reported with its status and the client log's path.
  EXPECT_EQ(st.Error, "Orvane wurde mit einem Fehler beendet: exit status 3. Details: " + log);
  EXPECT_EQ(testing_support::readBytes(record),
            fs::canonical(installDir).string() + "\n--a\nb c\n--server-list-url\noff\n");
  EXPECT_EQ(testing_support::readBytes(log), "ausgabe\nfehler\n");
  struct stat info {};
  ASSERT_EQ(::stat(log.c_str(), &info), 0);
  // The client log is created readable and writable by its owner only.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // A second launch starts a fresh log; a clean exit leaves Error alone.
  installByHand("1.0.0", "#!/bin/sh\necho zweiter\n");
  ASSERT_THAT(app->LaunchClient(), Succeeded());
  st = waitFor(*app, [](const State& s) { return !s.GameRunning; });
  EXPECT_EQ(testing_support::readBytes(log), "zweiter\n");
  // A clean exit leaves no error, though the ended message appears again.
  EXPECT_EQ(st.Error, "");
  EXPECT_EQ(st.Message, kGameEndedMessage);
}

TEST_F(Actions, LaunchInInternetModeAndSignals) {
  fs::path gate = tmp / "weiter";
  // The game kills itself with SIGKILL once the gate opens, so the reported end is a signal.
  installByHand("1.0.0", gameScript(0, "while [ ! -e '" + gate.string() + "' ]; do sleep 0.01; done\nkill -9 $$\n"));
  publish("2.0.0");
  auto app = start();
  ASSERT_TRUE(check(*app).ClientUpdate);
  ASSERT_THAT(app->LaunchClient(), Succeeded());
  // A second launch, an install, a folder choice and a network change are all refused while the
  // game runs.
  EXPECT_THAT(app->LaunchClient(), FailedWith(kGameOrActionRunning));
  EXPECT_THAT(app->InstallClient(), FailedWith(kFinishFirst));
  EXPECT_THAT(app->ChooseInstallDir(), FailedWith(kFinishFirst));
  EXPECT_THAT(app->SaveNetwork("lan", ""), FailedWith(kFinishFirst));
  // A running game does not block a check.
  EXPECT_TRUE(check(*app).Online);
  ASSERT_THAT(base::writeFile(gate, ""), Succeeded());
  State st = waitFor(*app, [](const State& s) { return !s.GameRunning; });
  EXPECT_THAT(st.Error, StartsWith("Orvane wurde mit einem Fehler beendet: signal: killed. Details: "));
  // Internet mode: only the launcher's own arguments reach the game, with no server-list option.
  EXPECT_EQ(testing_support::readBytes(record), fs::canonical(installDir).string() + "\n--a\nb c\n");
}

TEST_F(Actions, AnAppThatGoesAwayEndsItsTasksButNotTheGame) {
  fs::path gate = tmp / "weiter";
  fs::path pidFile = tmp / "spiel.pid";
  installByHand("1.0.0", "#!/bin/sh\necho $$ > '" + pidFile.string() + "'\nwhile [ ! -e '" + gate.string() +
                             "' ]; do sleep 0.01; done\n");
  {
    auto app = start();
    ASSERT_THAT(app->LaunchClient(), Succeeded());
    // Waits until the game has written its pid, so the App is destroyed while the game certainly
    // runs.
    waitFor(*app, [&](const State&) { return fs::exists(pidFile) && fs::file_size(pidFile) > 0; });
  }
  const pid_t game = std::stoi(testing_support::readBytes(pidFile));
  // Signal 0 only probes that the process exists: the App's destruction did not kill the game.
  EXPECT_EQ(::kill(game, 0), 0) << "the game must outlive the launcher";
  ASSERT_THAT(base::writeFile(gate, ""), Succeeded());
  int status = 0;
  // The game is a child of this test process, so the test can reap it and read its exit status.
  EXPECT_EQ(::waitpid(game, &status, 0), game);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // A download that hangs mid-body ends with the App, and its archive goes with it.
  publish("2.0.0");
  auto app = start();
  ASSERT_TRUE(check(*app).ClientUpdate);
  server.bodyGate.close();
  ASSERT_THAT(app->InstallClient(), Succeeded());
  waitFor(*app, [](const State& st) { return st.Written > 0; });
  // Destroys the App mid-download. The install's task ends, its partial archive is removed, and
  // the old 1.0.0 stays.
  app.reset();
  EXPECT_EQ(leftovers(installDir.parent_path()), std::vector<std::string>{});
  EXPECT_EQ(installedData(), "1.0.0");
}

TEST_F(Actions, GameThatCannotStart) {
  installByHand("1.0.0", "#!/bin/sh\n");
  // Without any execute bit not even root may run a file.
  fs::permissions(installDir / "bin/orvane", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(configDir);
  // An old log with content shows below that the log is replaced even when the start then fails.
  ASSERT_THAT(base::writeFile(configDir / kClientLogName, "altes Protokoll"), Succeeded());
  auto app = start();
  EXPECT_THAT(app->LaunchClient(), FailedWith("Spiel starten: start " + (installDir / "bin/orvane").string() +
                                             ": Permission denied"));
  State st = app->GetState();
  EXPECT_FALSE(st.GameRunning);
  // The log was emptied before the failed start, and no game is reported running.
  EXPECT_EQ(testing_support::readBytes(configDir / kClientLogName), "");

  fs::remove_all(installDir);
  // With the folder gone, the executable search reports kNoExecutable.
  EXPECT_THAT(app->LaunchClient(), FailedWith(kNoExecutable));
}

TEST_F(Actions, SaveNetwork) {
  publish("1.0.0");
  const std::string lanURL = server.manifestURL();
  struct Case {
    std::string name, mode, url;
    // Empty means the save is accepted. Otherwise the text the refusal must carry.
    std::string error;      // empty: accepted
    std::string storedURL;  // what the settings file and the state then hold
  } cases[] = {
      {"lan with the server", "lan", lanURL, "", lanURL},
      {"same values again", "lan", lanURL, "", lanURL},
      {"blanks trimmed", "internet", "  " + lanURL + "\t", "", lanURL},
      {"empty takes the default", "internet", " ", "", build::kDefaultLANManifestURL},
      {"user info", "internet", "http://nutzer:pw@10.0.0.2/m.json", update::kBadManifestURLMessage.data(), ""},
      {"fragment", "lan", "http://10.0.0.2/m.json#x", update::kBadManifestURLMessage.data(), ""},
      {"other scheme", "lan", "ftp://10.0.0.2/m.json", update::kBadManifestURLMessage.data(), ""},
      {"no host", "internet", "http://:8088/m.json", update::kBadManifestURLMessage.data(), ""},
      {"unknown mode", "LAN", lanURL, kUnknownNetworkMode, ""},
  };
  auto app = start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string fileBefore = testing_support::readBytes(settings);
    const State before = app->GetState();
    auto err = app->SaveNetwork(c.mode, c.url);
    State st = app->GetState();
    if (!c.error.empty()) {
      EXPECT_THAT(err, FailedWith(c.error));
      // A refused save leaves the settings file and the whole state exactly as before.
      EXPECT_EQ(testing_support::readBytes(settings), fileBefore);
      EXPECT_EQ(st, before);
      continue;
    }
    ASSERT_THAT(err, Succeeded());
    // An accepted save has already started its check by the time it returns.
    EXPECT_TRUE(st.Checking);
    EXPECT_EQ(st.NetworkMode, c.mode);
    EXPECT_EQ(st.LANManifestURL, c.storedURL);
    // In LAN mode the effective manifest is the stored LAN URL. In internet mode it stays the
    // option's server URL.
    EXPECT_EQ(st.ManifestURL, c.mode == "lan" ? c.storedURL : server.manifestURL());
    // A new source clears the time of the last successful check.
    EXPECT_EQ(st.LastChecked, "");
    const std::string file = testing_support::readBytes(settings);
    EXPECT_THAT(file, HasSubstr(R"("network_mode": ")" + c.mode + "\""));
    EXPECT_THAT(file, HasSubstr(R"("lan_manifest_url": ")" + c.storedURL + "\""));
    // The rewritten settings file keeps the install folder next to the network values.
    EXPECT_THAT(file, HasSubstr(installDir.string()));
    st = waitFor(*app, [](const State& s) { return !s.Checking; });
    EXPECT_TRUE(st.Online) << st.Error;
  }
}

TEST_F(Actions, SaveNetworkSupersedesAHangingCheck) {
  publish("1.0.0");
  auto app = start();
  // 5s outlasts the wait below, so the first check is still pending when the network is saved.
  app->setManifestDeadline(5s);
  server.manifestGate.close();
  ASSERT_THAT(app->CheckUpdates(), Succeeded());
  // Waits until the first check's manifest request is parked at the gate.
  waitFor(*app, [&](const State&) { return server.manifestGate.waited(); });
  ASSERT_THAT(app->SaveNetwork("lan", server.manifestURL()), Succeeded());
  // The new check waits at the same gate; the old one was cancelled meanwhile.
  State st = app->GetState();
  EXPECT_TRUE(st.Checking);
  EXPECT_EQ(st.Error, "");
  server.manifestGate.open();
  st = waitFor(*app, [](const State& s) { return !s.Checking; });
  EXPECT_EQ(st.Error, "");
  EXPECT_TRUE(st.Online);
  EXPECT_EQ(st.NetworkMode, "lan");
  // Wait until every task has ended, then look again: the superseded check left nothing.
  AppTestPeer::tasks(*app).wait();
  EXPECT_EQ(app->GetState(), st);
}

TEST_F(Actions, SettingsThatCannotBeWrittenChangeNothing) {
  publish("1.0.0");
  auto app = start();
  check(*app);
  fs::remove(settings);
  // A folder where the file belongs makes every settings write fail.
  fs::create_directories(settings / "blockiert");  // a folder where the file belongs
  const State before = app->GetState();
  const launcherConfig config = AppTestPeer::config(*app);
  // The write fails and returns an error; neither the state nor the App's copy of the settings
  // changes.
  EXPECT_FALSE(app->SaveNetwork("lan", server.manifestURL()).text().empty());
  EXPECT_EQ(app->GetState(), before);
  EXPECT_EQ(AppTestPeer::config(*app), config);
}

// Holds each settings write at the moment its new file is durable, until the test lets
// that write go on.
class HeldWrites {
 public:
  void hook() {
    std::unique_lock lock(mu_);
    // Each arriving write takes the next ticket number and announces itself to waiters.
    const int mine = ++arrived_;
    changed_.notify_all();
    // A write goes on only when as many releases as its number have been given, so releases free
    // writes in the order they arrived.
    changed_.wait(lock, [&] { return released_ >= mine; });
  }
  bool arrivedWithin(int n, std::chrono::milliseconds bound) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, bound, [&] { return arrived_ >= n; });
  }
  // Waits for the n-th write; when it does not come, lets every write go, so that a
  // failing test leaves nothing hanging.
  bool reached(int n) {
    // Waits up to 10s for the n-th write to arrive.
    if (arrivedWithin(n, 10s)) return true;
    // Releases far more writes than any test makes, so no writer thread stays blocked after a
    // failure.
    release(1000);
    return false;
  }
  void release(int writes = 1) {
    std::lock_guard lock(mu_);
    // Counted cumulatively: release(2) after two arrivals lets both writes go.
    released_ += writes;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int arrived_ = 0;
  int released_ = 0;
};

// The settings file is written and flushed outside the App lock: while a write is held,
// the page's poll answers and shows nothing of it yet, and nothing else can begin that
// the write would have to refuse; once it goes on, file and state agree.
TEST_F(Actions, TheStateAnswersWhileASettingsWriteIsHeld) {
  publish("1.0.0");
  auto app = start();
  check(*app);
  const fs::path chosen = tmp / "neu";
  fs::create_directories(chosen);
  // A picker that always returns the empty folder "neu", so the install-folder write is accepted.
  app->setWindowHooks(nullptr, [&](const std::string&) -> base::Result<std::string> { return chosen.string(); });
  HeldWrites held;
  // The hook runs inside every settings write once the new file is durable and before it replaces
  // the old one.
  AppTestPeer::setSettingsWriteHook(*app, [&] { held.hook(); });

  struct Case {
    std::string name;
    std::function<base::Error()> write;
    std::function<std::string()> view;  // what the write changes, as the page reads it
    std::string after;
    // Extra checks made while the write is held; none by default.
    std::function<void()> whileHeld = [] {};
  } cases[] = {
      {"download limit", [&] { return app->SetDownloadLimit("2"); },
       [&] { return std::to_string(app->GetDetails().DownloadLimit); }, "2097152"},
      {"network", [&] { return app->SaveNetwork("lan", server.manifestURL()); },
       [&] { return app->GetState().NetworkMode; }, "lan",
       [&] {
         // A check of the old source, or a game started with its mode, would be
         // superseded by the write's commit.
         EXPECT_THAT(app->CheckUpdates(), FailedWith(kActionRunning));
         EXPECT_THAT(app->LaunchClient(), FailedWith(kGameOrActionRunning));
       }},
      {"install folder", [&] { return app->ChooseInstallDir(); }, [&] { return app->GetState().InstallDir; },
       chosen.string()},
  };
  int writes = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = c.view();
    // The write runs on its own thread and stops at the hook.
    auto writer = std::async(std::launch::async, c.write);
    ASSERT_TRUE(held.reached(++writes));
    auto poll = std::async(std::launch::async, c.view);
    // The page's read must return within 5s while the write is held; a read that blocked would
    // mean the write held the App lock.
    const bool answered = poll.wait_for(5s) == std::future_status::ready;
    // The refusals are tried only if the poll answered, so a blocking App cannot hang the test
    // further.
    if (answered) c.whileHeld();
    held.release();
    EXPECT_TRUE(answered) << "the poll waited for the settings write";
    // The held write has committed nothing yet: the page still reads the old value.
    EXPECT_EQ(poll.get(), before);
    EXPECT_THAT(writer.get(), Succeeded());
    EXPECT_EQ(c.view(), c.after);
    // After each write the file on disk and the App's copy agree.
    EXPECT_EQ(loadConfig(settings).value_or(launcherConfig{}), AppTestPeer::config(*app));
  }

  // Two writes at once: the second starts from what the first wrote, once that is in
  // force. Written beside it, it would lose the first one's change, in the file or in
  // the App's copy, depending on which commit came last.
  waitFor(*app, idle);
  // The first write stops at the hook while holding the settings lock.
  auto first = std::async(std::launch::async, [&] { return app->SetDownloadLimit("3"); });
  ASSERT_TRUE(held.reached(++writes));
  auto second = std::async(std::launch::async, [&] { return app->SaveNetwork("internet", ""); });
  // The second write must not reach the hook within 300ms: it waits for the first write to commit.
  EXPECT_FALSE(held.arrivedWithin(writes + 1, 300ms)) << "two settings writes at once";
  held.release();
  // Once released, the first write commits, and the second then reaches the hook.
  EXPECT_TRUE(held.reached(++writes));
  held.release();
  EXPECT_THAT(first.get(), Succeeded());
  EXPECT_THAT(second.get(), Succeeded());
  const launcherConfig both = AppTestPeer::config(*app);
  // Both changes survive: 3 × 1048576 = 3145728 bytes from the first write, and internet mode from
  // the second.
  EXPECT_EQ(both.MaxRate, "3145728");
  EXPECT_EQ(both.NetworkMode, "internet");
  EXPECT_EQ(loadConfig(settings).value_or(launcherConfig{}), both);
  waitFor(*app, idle);
}

// Many calls at once: the start is reserved before the game is looked for and started,
// so exactly one game runs.
TEST_F(Actions, LaunchesAtOnceStartOneGame) {
  const fs::path gate = tmp / "weiter";
  const fs::path starts = tmp / "starts";
  // Each start appends one line. The gate keeps the first game running so that the other calls
  // overlap with it.
  installByHand("1.0.0", "#!/bin/sh\necho gestartet >> '" + starts.string() + "'\nwhile [ ! -e '" + gate.string() +
                             "' ]; do sleep 0.01; done\n");
  auto app = start();
  std::atomic<bool> go = false;
  std::atomic<int> started = 0, refused = 0;
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    // Eight callers spin until go is set, so their calls land as close together as possible.
    callers.emplace_back([&] {
      while (!go) std::this_thread::yield();
      auto err = app->LaunchClient();
      if (!err) ++started;
      // Counts only refusals with this text; any other error counts as neither started nor
      // refused.
      if (err.text() == kGameOrActionRunning) ++refused;
    });
  }
  go = true;
  for (auto& t : callers) t.join();
  EXPECT_EQ(started, 1);
  EXPECT_EQ(refused, 7);
  EXPECT_TRUE(app->GetState().GameRunning);
  ASSERT_THAT(base::writeFile(gate, ""), Succeeded());
  waitFor(*app, [](const State& s) { return !s.GameRunning; });
  // The file holds one line: a single game process was started.
  EXPECT_EQ(testing_support::readBytes(starts), "gestartet\n");
}

TEST_F(Actions, ChooseInstallDir) {
  auto app = start();
  const std::string original = app->GetState().InstallDir;

  // Without a picker the call still returns success. The missing picker appears as the state's
  // error, and no operation remains.
  EXPECT_THAT(app->ChooseInstallDir(), Succeeded());
  State st = app->GetState();
  EXPECT_EQ(st.Error, kNoFolderPicker);
  EXPECT_EQ(st.Busy, OperationKind::None);

  std::string answer;
  std::string asked;
  app->setWindowHooks(nullptr, [&](const std::string& current) -> base::Result<std::string> {
    asked = current;
    // The picker runs while the Directory operation is marked busy. Reading the state here shows
    // the App lock is released during the dialog.
    EXPECT_EQ(app->GetState().Busy, OperationKind::Directory);  // the lock is free while the dialog is open
    // "!" stands for a picker that fails; its error text must reach the state.
    if (answer == "!") return base::fail(base::Error("Dialog kaputt"));
    return answer;
  });
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string answer;
    std::string error;  // empty: accepted
    std::string now;    // the install folder afterwards
  } cases[] = {
      {"dismissed", [] {}, "", "", original},
      {"picker error", [] {}, "!", "Dialog kaputt", original},
      {"unrelated files",
       [&] { ASSERT_THAT(base::writeFile(tmp / "fremd/brief.txt", "x"), Succeeded()); },
       (tmp / "fremd").string(), "nicht leer", original},
      {"a file", [&] { ASSERT_THAT(base::writeFile(tmp / "datei", "x"), Succeeded()); }, (tmp / "datei").string(),
       "datei", original},
      {"an empty folder", [&] { fs::create_directories(tmp / "neu"); }, (tmp / "neu").string(), "",
       (tmp / "neu").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Recreated each case so that the unrelated-files case finds the folder in place.
    fs::create_directories(tmp / "fremd");
    c.arrange();
    answer = c.answer;
    const std::string current = app->GetState().InstallDir;
    EXPECT_THAT(app->ChooseInstallDir(), Succeeded());
    st = app->GetState();
    // The picker is offered the install folder in force before each call.
    EXPECT_EQ(asked, current);
    EXPECT_EQ(st.Busy, OperationKind::None);
    EXPECT_EQ(st.InstallDir, c.now);
    // After a refusal the settings file still names the previous folder; after acceptance, the
    // chosen one.
    EXPECT_THAT(testing_support::readBytes(settings), HasSubstr(c.now));
    if (c.error.empty()) {
      EXPECT_EQ(st.Error, "");
      EXPECT_EQ(st.Message, kFolderChecked);
    } else {
      EXPECT_THAT(st.Error, HasSubstr(c.error));
    }
  }
}

TEST_F(Actions, ChosenFolderUnderAnInstallFolderOptionServesThisRunOnly) {
  // The saved folder is a path that does not exist; the option's folder is the one in force.
  saveSettings(R"({"install_dir": "/gespeichert"})");
  const std::string saved = testing_support::readBytes(settings);
  options o = defaults();
  o.installDir = installDir.string();
  auto app = start(o);
  app->setWindowHooks(nullptr, [&](const std::string&) -> base::Result<std::string> { return (tmp / "neu").string(); });
  EXPECT_THAT(app->ChooseInstallDir(), Succeeded());
  State st = app->GetState();
  EXPECT_EQ(st.Error, "");
  EXPECT_EQ(st.InstallDir, (tmp / "neu").string());
  // With an install-folder option, the chosen folder becomes current without touching the settings
  // file.
  EXPECT_EQ(testing_support::readBytes(settings), saved);
}

TEST_F(Actions, WithReleaseKeysOnlySignedManifestsCount) {
  publish("1.0.0");
  // From now on the server publishes a signature file beside the manifest, made with the test key.
  server.signManifest(signer());
  auto app = start();
  // The App now requires manifests signed by the test key alone.
  trustTestKey(*app);
  State st = check(*app);
  EXPECT_TRUE(st.Online) << st.Error;
  ASSERT_THAT(app->InstallClient(), Succeeded());
  st = waitFor(*app, idle);
  EXPECT_EQ(st.ClientVersion, "1.0.0");

  // A newer release whose manifest no longer matches its signature is not offered.
  publish("2.0.0");
  st = check(*app);
  EXPECT_FALSE(st.Online);
  EXPECT_EQ(st.Error, std::string(kCheckFailed) +
                          "Das Release ist nicht vom Herausgeber signiert: Signatur passt zu keinem Schlüssel dieses "
                          "Launchers");
  // The failed check dropped the offer; the rejected release cannot be installed.
  EXPECT_THAT(app->InstallClient(), FailedWith(kCheckFirst));
  // With signing off the signature file is gone, and fetching it fails with HTTP 404.
  server.signManifest({});
  EXPECT_THAT(check(*app).Error, HasSubstr("Signatur laden: HTTP 404"));
  // The installed client from the signed release stays in place and launchable.
  EXPECT_EQ(app->GetState().ClientVersion, "1.0.0");
  EXPECT_TRUE(app->GetState().CanLaunch);
}

// An earlier signed manifest served again verifies as well as on its first day; its
// signed publication time is what gives it away.
TEST_F(Actions, AnOlderSignedManifestServedAgainIsRefused) {
  auto app = start();
  trustTestKey(*app);
  // Publishes a version, stamps the manifest's publication time, then signs it, so the time is
  // covered by the signature.
  auto release = [&](const std::string& version, const std::string& published) {
    publish(version);
    server.stampPublished(published);
    server.signManifest(signer());
  };
  // The first signed publication for this source sets the newest time seen.
  release("2.0.0", "2026-06-01T12:00:00Z");
  EXPECT_TRUE(check(*app).Online);
  ASSERT_THAT(app->InstallClient(), Succeeded());
  EXPECT_EQ(waitFor(*app, idle).ClientVersion, "2.0.0");

  // A validly signed manifest with an earlier publication time than one already seen is refused as
  // outdated.
  release("1.0.0", "2026-05-01T12:00:00Z");
  State st = check(*app);
  EXPECT_FALSE(st.Online);
  EXPECT_EQ(st.Error, std::string(kCheckFailed) +
                          "Veraltetes Manifest abgelehnt: veröffentlicht 2026-05-01T12:00:00Z, diese Quelle hat "
                          "bereits ein Manifest vom 2026-06-01T12:00:00Z geliefert");
  // The refused manifest offers neither an update nor a switch.
  EXPECT_FALSE(st.ClientSwitch || st.ClientUpdate);
  EXPECT_THAT(app->InstallClient(), FailedWith(kCheckFirst));

  // Going back on purpose is a new publication naming the older version.
  release("1.0.0", "2026-06-02T08:00:00Z");
  st = check(*app);
  EXPECT_TRUE(st.Online) << st.Error;
  EXPECT_TRUE(st.ClientSwitch);
}

// A "latest" address that redirects: the publisher signs the manifest where it lives.
TEST_F(Actions, TheSignatureIsLookedUpBesideTheAddressTheManifestCameFrom) {
  publish("1.0.0");
  server.signManifest(signer());
  options o = defaults();
  // The options point at "/latest", which the server redirects to the manifest.
  o.manifestURL = server.url("/latest");
  auto app = start(o);
  trustTestKey(*app);
  State st = check(*app);
  EXPECT_TRUE(st.Online) << st.Error;
  EXPECT_TRUE(st.ClientUpdate);
  const auto log = server.log();
  // The signature was fetched beside the redirect's target, and never beside the requested
  // address.
  EXPECT_THAT(log, testing::Contains("/manifest.json.sig"));
  EXPECT_THAT(log, testing::Not(testing::Contains("/latest.sig")));
}

// Many threads pressing every button at once for a while: the state never
// contradicts itself, every operation ends, and nothing is left behind.
TEST_F(Actions, ConcurrentActionsKeepTheInvariants) {
  publish("1.0.0");
  auto app = start();
  // A picker that returns the current folder, so folder choices run their full path without
  // changing where installs go.
  app->setWindowHooks(nullptr, [&](const std::string& current) -> base::Result<std::string> { return current; });
  std::atomic<bool> stop = false;
  std::atomic<int> versions = 1;
  // Counts snapshots that break one of the rules below; the test expects none.
  std::atomic<int> contradictions = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      while (!stop) {
        // Nine actions and a state read, picked with equal odds from a per-thread seed.
        switch (rng() % 10) {
          case 0: (void)app->CheckUpdates(); break;
          case 1: (void)app->InstallClient(); break;
          case 2: app->Cancel(); break;
          case 3: (void)app->SaveNetwork(rng() % 2 ? "lan" : "internet", server.manifestURL()); break;
          case 4: (void)app->ChooseInstallDir(); break;
          case 5: (void)app->LaunchClient(); break;
          // Each publish adds a newer version, so installs keep having something to do.
          case 6: publish("1.0." + std::to_string(versions++)); break;
          case 7: (void)app->RepairClient(); break;
          case 8: (void)app->SetDownloadLimit(rng() % 2 ? "" : "50"); break;
          default: {
            State st = app->GetState();
            // The rules every snapshot must keep: an operation is running exactly when a phase is
            // shown; cancelling is offered only while downloading, or while a client operation
            // prepares; and the game never runs during a client operation.
            const bool ok = ((st.Busy == OperationKind::None) == (st.Phase == OperationPhase::None)) &&
                            // A client operation may be cancelled while it hashes the installed files too.
                            (!st.CanCancel || st.Phase == OperationPhase::Downloading ||
                             (st.Phase == OperationPhase::Preparing && st.Busy == OperationKind::Client)) &&
                            !(st.GameRunning && st.Busy == OperationKind::Client);
            if (!ok) ++contradictions;
          }
        }
      }
    });
  }
  std::this_thread::sleep_for(3s);
  stop = true;
  for (auto& t : threads) t.join();
  // A longer bound, since many operations may still be running when the threads stop.
  State st = waitFor(*app, idle, 30s);
  // Also waits for tasks that end after the state turned idle, such as removing an old client.
  AppTestPeer::tasks(*app).wait();
  EXPECT_EQ(contradictions, 0);
  EXPECT_FALSE(st.CanCancel);
  // However the writes of the settings file interleaved, the last one is what the App holds.
  EXPECT_EQ(loadConfig(settings).value_or(launcherConfig{}), AppTestPeer::config(*app));
  EXPECT_EQ(leftovers(installDir.parent_path()), std::vector<std::string>{});
  // Without a recorded version no version marker exists. Otherwise the files on disk are those of
  // the version the state shows.
  if (st.ClientVersion.empty()) {
    EXPECT_FALSE(fs::exists(installDir / ".orvn-version"));
  } else {
    EXPECT_EQ(installedData(), st.ClientVersion);
  }
  for (const auto& e : fs::directory_iterator(installDir.parent_path())) {
    // No staging folder of an unfinished install remains beside the install folder.
    EXPECT_THAT(e.path().filename().string(), testing::Not(StartsWith(".orvn-client-staging-")));
  }
}

}  // namespace
}  // namespace launcher
