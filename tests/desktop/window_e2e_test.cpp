// The real orvn-launcher window with its embedded page, on a private X display and
// session bus, against a loopback update server; driven through WebKit's WebDriver
// as a user and the page would drive it.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "build_config.h"
#include "page_actions.h"
#include "support/graphical_session.h"
#include "support/notification_recorder.h"
#include "support/release_server.h"
#include "support/run_process.h"
#include "support/temp_dir.h"
#include "support/wait_state.h"
#include "support/webdriver.h"
#include "support/window_env.h"
#include "support/x_windows.h"
#include "support/zip_builder.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::WebDriver;

constexpr char kTitle[] = "Orvane \u00B7 Flight Operations";
constexpr char kAlertTitle[] = "Aktion läuft";
constexpr char kFolderDialogTitle[] = "Orvane-Ordner auswählen";

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Whether `p` appears within `bound`.
bool exists(const fs::path& p, std::chrono::milliseconds bound) {
  return testing_support::waitUntil([&] { return fs::exists(p); }, bound, std::chrono::milliseconds(50));
}

// The processes whose parent is `parent` and whose name starts with `name`.
std::vector<pid_t> childProcesses(pid_t parent, const std::string& name) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (comm) state ppid ..."; the name may hold blanks and parentheses.
    const std::string stat = readAll(entry.path() / "stat");
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (stat.compare(open + 1, name.size(), name) != 0) continue;
    if (std::stol(stat.substr(close + 4)) == parent) found.push_back(std::stoi(pid));
  }
  return found;
}

// The number of threads of process `pid`, 0 when it is gone.
int threadCount(pid_t pid) {
  const std::string status = readAll("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("\nThreads:");
  return at == std::string::npos ? 0 : std::stoi(status.substr(at + 9));
}

// A player's machine with the launcher's update server on loopback and a game that
// runs until the test lets it end.
class WindowTest : public ::testing::Test {
 protected:
  testing_support::GraphicalSession session;
  testing_support::TempDir tmp;
  testing_support::ReleaseServer server;
  fs::path home = tmp / "home";
  fs::path launcherErr = tmp / "launcher.err";
  fs::path launcherStatus = tmp / "launcher.status";
  fs::path gameGate = tmp / "game-may-end";
  fs::path gameRecord = tmp / "game-ran";
  // The launcher the driver starts; a test may put a copy into an application folder.
  fs::path launcherExe = ORVN_LAUNCHER_BIN;
  testing_support::XDisplay x;

  void SetUp() override {
    fs::create_directories(home / ".config");
    ASSERT_TRUE(x) << "no X display";
  }

  void publishGame(const std::string& version) {
    // The game records that it ran and ends when the test allows it (after a minute at most).
    const std::string game = "#!/bin/sh\n: > '" + gameRecord.string() + "'\ni=0\nwhile [ ! -e '" + gameGate.string() +
                             "' ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n";
    const fs::path zip = tmp / ("client-" + version + ".zip");
    // Stored noise, so that the download is long enough to be held half-way.
    std::string level(300000, '\0');
    std::mt19937 noise(7);
    for (char& c : level) c = static_cast<char>(noise());
    testing_support::ZipBuilder(zip)
        .file("bin/orvane", game, 0755)
        .file("data/level.dat", level, 0644, ZIP_CM_STORE)
        .write();
    server.publishClient(version, zip);
  }

  std::map<std::string, std::optional<std::string>> launcherEnv() const {
    std::map<std::string, std::optional<std::string>> env = {
        {"HOME", home.string()},
        {"XDG_CONFIG_HOME", (home / ".config").string()},
        {"ORVN_MANIFEST_URL", server.manifestURL()},
        {"ORVN_AUTOMATION", "1"},
    };
    testing_support::addWindowEnvironment(env, ORVN_LSAN_SUPPRESSIONS);
    return env;
  }

  // Starts the launcher through the driver; a shell in front of it keeps its exit
  // status and standard error for the test.
  std::unique_ptr<WebDriver> startWindow(const std::vector<std::string>& args = {}) {
    // A driver that cannot reach the browser it started (a port taken meanwhile by
    // another test) gets one more try with a fresh port.
    std::string failure;
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto driver = std::make_unique<WebDriver>((tmp / "driver.log").string(), launcherEnv());
      std::vector<std::string> shellArgs = {
          "-c",
          "exe=$0 err=$1 status=$2; shift 2; \"$exe\" \"$@\" 2>>\"$err\"; echo $? >\"$status.tmp\"; "
          "mv \"$status.tmp\" \"$status\"",
          launcherExe.string(), launcherErr.string(), launcherStatus.string()};
      shellArgs.insert(shellArgs.end(), args.begin(), args.end());
      auto err = driver->startSession("/bin/sh", shellArgs);
      if (!err) {
        if (!x.waitForWindow(kTitle)) ADD_FAILURE() << "the launcher window did not appear";
        return driver;
      }
      failure += *err + "\n";
    }
    ADD_FAILURE() << "no WebDriver session: " << failure << readAll(tmp / "driver.log") << readAll(launcherErr);
    return nullptr;
  }

  static json state(WebDriver& d) {
    return d.executeAsync(
        "const done = arguments[arguments.length - 1];"
        "window.orvn.App.GetState().then(done, (e) => done({failed: String(e)}));");
  }

  // Polls the snapshot until `pred` holds; the last snapshot either way.
  template <class Pred>
  static json waitState(WebDriver& d, Pred pred, std::chrono::seconds bound = std::chrono::seconds(30)) {
    json s;
    if (!testing_support::waitUntil(
            [&] {
              s = state(d);
              return s.is_object() && s.contains("busy") && pred(s);
            },
            bound, std::chrono::milliseconds(100))) {
      ADD_FAILURE() << "state did not arrive; last: " << s.dump();
    }
    return s;
  }

  // Calls a bound operation as the page does; {ok, value} or {ok: false, error: String(err)}.
  static json callApp(WebDriver& d, const std::string& op, json args = json::array()) {
    return d.executeAsync(
        "const [op, args, done] = arguments;"
        "Promise.resolve().then(() => window.orvn.App[op](...args)).then("
        "  (v) => done({ok: true, value: v === undefined ? null : v}),"
        "  (e) => done({ok: false, error: String(e)}));",
        json::array({op, args}));
  }

  // Asks the window to close as the window manager would, and tells whether the
  // "Aktion läuft" alert appeared with `text` while the window stayed.
  void expectCloseRefused(const std::string& text) {
    auto main = x.waitForWindow(kTitle);
    ASSERT_TRUE(main);
    const auto before = readAll(launcherErr);
    x.requestClose(*main);
    auto alert = x.waitForWindow(kAlertTitle);
    ASSERT_TRUE(alert) << "no alert";
    EXPECT_EQ(readAll(launcherErr).substr(before.size()), std::string(kAlertTitle) + ": " + text + "\n");
    EXPECT_FALSE(x.windowsTitled(kTitle).empty()) << "the window closed";
    x.requestClose(*alert);
    EXPECT_TRUE(x.waitForNoWindow(kAlertTitle));
    EXPECT_FALSE(x.windowsTitled(kTitle).empty());
  }

  // The launcher that the driver started, below the shell that keeps its status.
  pid_t launcherPid() {
    const pid_t self = ::getpid();
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string pid = entry.path().filename();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code ec;
      if (fs::read_symlink(entry.path() / "exe", ec) != fs::canonical(launcherExe)) continue;
      const std::string env = readAll(entry.path() / "environ");
      if (env.find(std::string("HOME=") + home.string() + '\0') == std::string::npos) continue;
      if (std::stoi(pid) != self) return std::stoi(pid);
    }
    return 0;
  }

  // Closes the idle window and returns the launcher's exit status.
  std::string closeAndWait() {
    auto main = x.waitForWindow(kTitle);
    if (!main) return "no window";
    x.requestClose(*main);
    exists(launcherStatus, std::chrono::seconds(15));
    std::string status = readAll(launcherStatus);
    while (!status.empty() && status.back() == '\n') status.pop_back();
    return status;
  }

  testing_support::RunResult secondLauncher() {
    testing_support::RunSpec launch{.argv = {ORVN_LAUNCHER_BIN}, .timeout = std::chrono::seconds(60)};
    launch.env = launcherEnv();
    launch.env["ORVN_AUTOMATION"] = std::nullopt;
    return testing_support::runProcess(launch);
  }
};

TEST_F(WindowTest, ChecksAtStartInstallsWithCancelStartsTheGameAndGuardsEveryClose) {
  publishGame("1.0.0");
  server.bodyGate.close();
  auto d = startWindow();
  ASSERT_TRUE(d);

  // The first check runs by itself once the page has loaded, and the page shows it.
  json s = waitState(*d, [](const json& s) { return s["clientAvailable"] == "1.0.0" && !s["checking"]; });
  EXPECT_TRUE(s["clientUpdate"]);
  EXPECT_EQ(s["clientVersion"], "");
  EXPECT_TRUE(page_actions::showsText(*d, "1.0.0"));

  // Install, held half-way: a cancellable download.
  ASSERT_TRUE(page_actions::clickInstall(*d));
  s = waitState(*d, [](const json& s) { return s["canCancel"] == true && s["written"].get<std::int64_t>() > 0; });
  EXPECT_EQ(s["busy"], "client");
  expectCloseRefused("Bitte den Download zuerst über Abbrechen beenden.");

  ASSERT_TRUE(page_actions::clickCancel(*d));
  s = waitState(*d, [](const json& s) { return s["busy"] == ""; });
  EXPECT_EQ(s["message"], "Download abgebrochen. Die bisherige Installation bleibt erhalten.");
  EXPECT_EQ(s["clientVersion"], "");

  server.bodyGate.open();
  ASSERT_TRUE(page_actions::clickInstall(*d));
  s = waitState(*d, [](const json& s) { return s["busy"] == "" && s["clientVersion"] == "1.0.0"; });
  EXPECT_TRUE(s["canLaunch"]);

  ASSERT_TRUE(page_actions::clickStart(*d));
  waitState(*d, [](const json& s) { return s["gameRunning"] == true; });
  EXPECT_TRUE(exists(gameRecord, std::chrono::seconds(5)));
  expectCloseRefused("Bitte Orvane zuerst beenden. Du kannst dieses Fenster während des Spiels minimieren.");
  std::ofstream(gameGate).put('\n');
  waitState(*d, [](const json& s) { return s["gameRunning"] == false; });

  EXPECT_EQ(closeAndWait(), "0");
  EXPECT_TRUE(x.waitForNoWindow(kTitle));
}

// The whole self-update from the window: the launcher in an application folder hands
// the new one to the real updater and quits without asking; the updater swaps the
// folders and starts the new launcher with the old one's arguments.
TEST_F(WindowTest, LauncherUpdateHandsOverAndQuitsWithoutAlert) {
  const fs::path bundle = tmp / "Programme/ORVN Launcher.app";
  fs::create_directories(bundle / "Contents/MacOS");
  fs::copy_file(ORVN_LAUNCHER_BIN, bundle / "Contents/MacOS/orvn-launcher");
  fs::copy_file(ORVN_UPDATER_BIN, bundle / "Contents/MacOS/orvn-updater");
  launcherExe = bundle / "Contents/MacOS/orvn-launcher";

  const fs::path restarted = tmp / "neuer-launcher.txt";
  const fs::path zip = tmp / "launcher.zip";
  testing_support::ZipBuilder(zip)
      .file("ORVN Launcher.app/Contents/MacOS/orvn-launcher",
            "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + restarted.string() + ".tmp'\nmv '" +
                restarted.string() + ".tmp' '" + restarted.string() +
                "'\n[ -z \"$ORVN_HANDOVER_FD\" ] || printf 'primary\\n' >&\"$ORVN_HANDOVER_FD\"\n",
            0755)
      .file("ORVN Launcher.app/Contents/MacOS/orvn-updater", "#!/bin/sh\n", 0755)
      .write();
  const std::string bytes = readAll(zip);
  server.addFile("launcher.zip", bytes);
  const fs::path client = tmp / "client.zip";
  testing_support::ZipBuilder(client).file("bin/orvane", "#!/bin/sh\n", 0755).write();
  server.publishClient("1.0.0", client, "bin/orvane",
                       R"({"version": "0.0.1", "desktop": {"version": "99.0.0", "artifacts": {")" +
                           std::string(build::kPlatformKey) + R"(": {"url": "files/launcher.zip", "sha256": ")" +
                           testing_support::sha256Hex(bytes) + R"(", "size": )" + std::to_string(bytes.size()) +
                           R"(, "format": "app-zip"}}}})");

  auto d = startWindow({"--", "--fenster", "zwei Worte"});
  ASSERT_TRUE(d);
  json s = waitState(*d, [](const json& s) { return s["launcherUpdate"] == true; });
  EXPECT_EQ(s["launcherAvailable"], "99.0.0");
  // The call returns before the window goes; the window may take the session with it.
  (void)callApp(*d, "UpdateLauncher");
  exists(launcherStatus, std::chrono::seconds(30));
  std::string status = readAll(launcherStatus);
  EXPECT_EQ(status, "0\n") << readAll(launcherErr);
  EXPECT_EQ(readAll(launcherErr).find(kAlertTitle), std::string::npos) << "the hand-over must pass the close guard";
  exists(restarted, std::chrono::seconds(30));
  EXPECT_EQ(readAll(restarted), "--\n--fenster\nzwei Worte\n");
  EXPECT_TRUE(fs::exists(bundle / "Contents/MacOS/orvn-updater"));
  testing_support::waitUntil([&] { return !fs::exists(tmp / "Programme/ORVN Launcher.app.previous"); },
                             std::chrono::seconds(10), std::chrono::milliseconds(50));
  EXPECT_FALSE(fs::exists(tmp / "Programme/ORVN Launcher.app.previous"));
}

TEST_F(WindowTest, FolderDialogHoldsTheCloseAndASecondStartHandsOver) {
  auto d = startWindow();
  ASSERT_TRUE(d);
  waitState(*d, [](const json& s) { return !s["checking"]; });

  ASSERT_TRUE(page_actions::clickChooseFolder(*d));
  auto dialog = x.waitForWindow(kFolderDialogTitle);
  ASSERT_TRUE(dialog) << "no folder dialog";
  // The page's call lasts while the dialog is open; the state says so to the poll.
  EXPECT_EQ(state(*d)["busy"], "directory");
  expectCloseRefused("Bitte die Installation abschließen lassen.");

  // A second start while the dialog is open hands over and ends; one window remains.
  auto second = secondLauncher();
  EXPECT_EQ(second.exitStatus, 0) << second.err;
  EXPECT_EQ(x.windowsTitled(kTitle).size(), 1u);
  EXPECT_TRUE(x.windowsTitled(kFolderDialogTitle).size() == 1u);

  x.requestClose(*dialog);  // dismissed: nothing changes
  json s = waitState(*d, [](const json& s) { return s["busy"] == ""; });
  EXPECT_EQ(s["message"], "Installationsordner geprüft.");
  EXPECT_EQ(closeAndWait(), "0");
}

TEST_F(WindowTest, ChosenInstallFolderComesBeforeTheFirstCheck) {
  publishGame("1.0.0");
  auto d = startWindow({"-choose-install-dir"});
  ASSERT_TRUE(d);
  auto dialog = x.waitForWindow(kFolderDialogTitle);
  ASSERT_TRUE(dialog) << "no folder dialog at start";
  json s = state(*d);
  EXPECT_EQ(s["busy"], "directory");
  EXPECT_EQ(s["checking"], false);
  EXPECT_EQ(s["lastChecked"], "");

  server.mark("dialog closed");
  x.requestClose(*dialog);  // cancelled: the check follows all the same
  s = waitState(*d, [](const json& s) { return s["busy"] == "" && s["lastChecked"] != ""; });
  EXPECT_EQ(s["online"], true);
  // The server saw the check only after the dialog had gone, not beside it.
  const auto log = server.log();
  EXPECT_THAT(log, testing::Contains("/manifest.json"));
  EXPECT_EQ(log.empty() ? "" : log.front(), "dialog closed") << testing::PrintToString(log);
  EXPECT_EQ(closeAndWait(), "0");
}

TEST_F(WindowTest, BadCallsAreRejectedAndTheWindowKeepsWorking) {
  auto d = startWindow();
  ASSERT_TRUE(d);
  waitState(*d, [](const json& s) { return !s["checking"]; });

  EXPECT_EQ(d->execute("return Object.keys(window.orvn.App).sort();"),
            json::array({"Cancel", "CheckUpdates", "ChooseInstallDir", "GetDetails", "GetState", "InstallClient",
                         "LaunchClient", "RepairClient", "SaveNetwork", "SetDownloadLimit", "UpdateLauncher"}));
  struct Case {
    std::string op;
    json args;
    std::string error;
  };
  const Case cases[] = {
      {"SaveNetwork", json::array({1, 2}), "Error: SaveNetwork: Argument 1 muss ein Text sein"},
      {"SaveNetwork", json::array(), "Error: SaveNetwork erwartet 2 Argumente, erhalten: 0"},
      {"SaveNetwork", json::array({"lan", std::string(70000, 'h')}),
       "Error: SaveNetwork: Argument 2 ist zu lang (höchstens 65536 Bytes)"},
      {"GetState", json::array({"x"}), "Error: GetState erwartet 0 Argumente, erhalten: 1"},
      {"InstallClient", json::array(), "Error: Bitte zuerst nach Updates suchen."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " " + c.args.dump().substr(0, 40));
    json r = callApp(*d, c.op, c.args);
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["error"], c.error);
  }
  // What only a hand-made message can send.
  json raw = d->executeAsync(
      "const done = arguments[0]; const h = window.webkit.messageHandlers.orvn; const out = [];"
      "const one = (m) => h.postMessage(m).then((v) => out.push('ok ' + v), (e) => out.push(String(e)));"
      "one({op: 'Quit', args: []}).then(() => one('kein Aufruf')).then(() => one({op: 'SaveNetwork', args: "
      "[{}, []]})).then(() => done(out));");
  EXPECT_EQ(raw,
            json::array({"Error: Unbekannte Operation \"Quit\"", "Error: Ungültiger Aufruf: Name der Operation fehlt",
                         "Error: SaveNetwork: Argument 1 muss ein Text sein"}));

  // The page stays where it is and runs only its own script.
  const std::string elsewhere = "/anderswo.html";
  d->execute("window.location.href = arguments[0];", json::array({server.url(elsewhere)}));
  EXPECT_EQ(d->execute("return window.open(arguments[0]);", json::array({server.url(elsewhere)})), json());
  EXPECT_EQ(d->execute("const s = document.createElement('script'); s.textContent = 'window.inlineRan = 1';"
                       "document.head.appendChild(s); return window.inlineRan === undefined;"),
            true);

  json s = state(*d);
  EXPECT_EQ(s.size(), 26u);
  // The window decides on a navigation on its main loop when the page asks, before it takes
  // the page's later calls from the same connection; a whole check through the page and
  // the server comes after that decision, so a navigation let through would show by then.
  EXPECT_TRUE(callApp(*d, "CheckUpdates")["ok"]);
  waitState(*d, [](const json& s) { return !s["checking"]; });
  EXPECT_THAT(d->execute("return window.location.href;").get<std::string>(), testing::StartsWith("orvn://app/"));
  EXPECT_THAT(server.log(), testing::Not(testing::Contains(elsewhere)));

  // A page that fails to load leaves the window open, and the launcher page can come back.
  d->execute("window.location.href = 'orvn://app/fehlt.html';");
  testing_support::waitUntil([&] { return readAll(launcherErr).find("fehlt.html") != std::string::npos; },
                             std::chrono::seconds(10), std::chrono::milliseconds(100));
  EXPECT_THAT(readAll(launcherErr),
              testing::HasSubstr("Launcher-Seite orvn://app/fehlt.html konnte nicht geladen werden"));
  EXPECT_FALSE(x.windowsTitled(kTitle).empty());
  d->execute("window.location.href = 'orvn://app/index.html';");
  testing_support::waitUntil(
      [&] {
        return d->execute("return typeof window.orvn === 'object' && document.readyState === 'complete';") == true;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(100));
  waitState(*d, [](const json& s) { return !s["checking"]; });
  EXPECT_EQ(closeAndWait(), "0");
}

// A page that floods the window with calls, or sends one huge call, meets a
// refusal; the window keeps its threads and keeps answering.
TEST_F(WindowTest, FloodsAndHugeCallsAreRefusedAndTheWindowKeepsAnswering) {
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
  // Thousands of calls make the script engine collect often; with the thread sanitizer
  // holding back its signals, the engine inside the window can still deadlock now and
  // then, in this build only. The pool's own locking is checked here by its unit test.
  GTEST_SKIP() << "the script engine can deadlock under the thread sanitizer when flooded";
#endif
#endif
  auto d = startWindow();
  ASSERT_TRUE(d);
  waitState(*d, [](const json& s) { return !s["checking"]; });
  const pid_t launcher = launcherPid();
  ASSERT_NE(launcher, 0);

  const int before = threadCount(launcher);
  std::atomic<bool> flooding = true;
  std::atomic<int> peak = 0;
  std::thread sampler([&] {
    while (flooding) {
      peak = std::max(peak.load(), threadCount(launcher));
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  json outcomes = d->executeAsync(
      "const done = arguments[0]; const calls = [];"
      "for (let i = 0; i < 3000; i++) calls.push(window.orvn.App.GetState().then(() => 'ok', (e) => String(e)));"
      "Promise.all(calls).then((all) => { const n = {}; for (const o of all) n[o] = (n[o] || 0) + 1; done(n); });");
  flooding = false;
  sampler.join();
  int answered = 0;
  for (const auto& [outcome, n] : outcomes.items()) {
    SCOPED_TRACE(outcome);
    EXPECT_THAT(outcome, testing::AnyOf("ok",
                                        "Error: Zu viele gleichzeitige Aufrufe der Launcher-Seite, bitte "
                                        "später erneut versuchen."));
    answered += n.get<int>();
  }
  EXPECT_EQ(answered, 3000);
  // Every call once had a thread of its own; now a handful serve them all.
  EXPECT_LT(peak - before, 40) << "threads before: " << before << ", at most during the flood: " << peak;

  // Too large as a whole, whatever the arguments: through the page's object and
  // by hand past it, where the window alone can refuse.
  const std::string tooLarge = "Error: Der Aufruf der Launcher-Seite ist zu groß (höchstens 256 KiB).";
  json r = d->executeAsync(
      "const done = arguments[0]; const big = 'x'.repeat(128 << 20); const h = window.webkit.messageHandlers.orvn;"
      "const out = []; const one = (p) => p.then((v) => out.push('ok ' + v), (e) => out.push(String(e)));"
      "one(window.orvn.App.SaveNetwork('lan', big))"
      ".then(() => one(h.postMessage({op: 'SaveNetwork', args: ['lan', big]})))"
      ".then(() => one(h.postMessage({op: 'GetState', args: [], pad: 'p'.repeat(300000)})))"
      ".then(() => one(h.postMessage({op: 'GetState', args: new Array(200000).fill(7)})))"
      ".then(() => done(out));");
  EXPECT_EQ(r, json::array({tooLarge, tooLarge, tooLarge, tooLarge}));
  EXPECT_EQ(state(*d).size(), 26u);
  EXPECT_EQ(closeAndWait(), "0") << readAll(launcherErr);
}

// The page's web process dies and the window loads the page again; it gives up only
// on a page that keeps crashing soon after it loaded, not on one that ran a while.
// Without the driver, which ends its session with the page's process. Each load
// of the page starts an update check, which the server sees.
TEST_F(WindowTest, CrashedPageIsLoadedAgainOnceItHadRunAWhile) {
  auto env = launcherEnv();
  env["ORVN_AUTOMATION"] = std::nullopt;
  testing_support::Spawned launcher({ORVN_LAUNCHER_BIN}, launcherErr.string(), env);
  ASSERT_TRUE(x.waitForWindow(kTitle));
  auto checkedSince = [&](const std::string& mark) {
    return testing_support::waitUntil(
        [&] {
          const auto log = server.log();
          const auto at = std::find(log.begin(), log.end(), mark);
          return std::find(at, log.end(), "/manifest.json") != log.end();
        },
        std::chrono::seconds(20), std::chrono::milliseconds(100));
  };
  server.mark("start");
  ASSERT_TRUE(checkedSince("start"));

  auto crashAndExpectBack = [&](int round) {
    const std::string mark = "crash " + std::to_string(round);
    SCOPED_TRACE(mark);
    const auto pages = childProcesses(launcher.pid(), "WebKitWebProces");
    ASSERT_EQ(pages.size(), 1u);
    server.mark(mark);
    ASSERT_EQ(::kill(pages[0], SIGKILL), 0);
    ASSERT_TRUE(checkedSince(mark)) << "the page did not come back\n" << readAll(launcherErr);
  };
  for (int round = 1; round <= 3; ++round) crashAndExpectBack(round);
  // Long enough that the page counts as running well again.
  std::this_thread::sleep_for(std::chrono::seconds(31));
  for (int round = 4; round <= 5; ++round) crashAndExpectBack(round);

  const std::string err = readAll(launcherErr);
  std::size_t reloads = 0;
  for (auto at = err.find("neu geladen"); at != std::string::npos; at = err.find("neu geladen", at + 1)) ++reloads;
  EXPECT_EQ(reloads, 5u) << err;
  auto win = x.waitForWindow(kTitle);
  ASSERT_TRUE(win);
  x.requestClose(*win);
  EXPECT_EQ(launcher.waitExit(std::chrono::seconds(20)), 0) << readAll(launcherErr);
}

// Without the driver: the launcher as a player starts it.
TEST_F(WindowTest, SecondStartPresentsTheRunningWindowAndAnIdleCloseEndsWithZero) {
  auto env = launcherEnv();
  env["ORVN_AUTOMATION"] = std::nullopt;
  testing_support::Spawned first({ORVN_LAUNCHER_BIN}, launcherErr.string(), env);
  auto win = x.waitForWindow(kTitle);
  ASSERT_TRUE(win);

  x.unmap(*win);
  ASSERT_TRUE(x.waitForNoWindow(kTitle));
  auto second = secondLauncher();
  EXPECT_EQ(second.exitStatus, 0) << second.err;
  EXPECT_TRUE(x.waitForWindow(kTitle)) << "the running window was not shown again";
  EXPECT_EQ(x.windowsTitled(kTitle).size(), 1u);
  EXPECT_TRUE(first.running());

  auto shown = x.waitForWindow(kTitle);
  ASSERT_TRUE(shown);
  x.requestClose(*shown);
  EXPECT_EQ(first.waitExit(std::chrono::seconds(20)), 0) << readAll(launcherErr);
}

// The launcher an updater starts says on its channel that it took over, once it owns the
// window; one that only hands over to a running window ends without a word.
TEST_F(WindowTest, OnlyTheLauncherThatOwnsTheWindowConfirmsTheHandOver) {
  auto plain = launcherEnv();
  plain["ORVN_AUTOMATION"] = std::nullopt;
  auto env = plain;
  env["ORVN_HANDOVER_FD"] = "3";
  {
    testing_support::Spawned running({ORVN_LAUNCHER_BIN}, launcherErr.string(), plain);
    ASSERT_TRUE(x.waitForWindow(kTitle));
    testing_support::Spawned handingOver({ORVN_LAUNCHER_BIN}, launcherErr.string(), env, true);
    EXPECT_EQ(handingOver.waitExit(std::chrono::seconds(60)), 0) << readAll(launcherErr);
    EXPECT_EQ(handingOver.reportLine(std::chrono::seconds(5)), "");
  }
  ASSERT_TRUE(x.waitForNoWindow(kTitle));

  testing_support::Spawned owner({ORVN_LAUNCHER_BIN}, launcherErr.string(), env, true);
  EXPECT_EQ(owner.reportLine(std::chrono::seconds(60)), "primary") << readAll(launcherErr);
  auto win = x.waitForWindow(kTitle);
  ASSERT_TRUE(win);
  x.requestClose(*win);
  EXPECT_EQ(owner.waitExit(std::chrono::seconds(20)), 0) << readAll(launcherErr);
}

// A launcher started from a bundle that an updater holds waits for it before it takes the
// window; then it sweeps what earlier updates left beside the bundle.
TEST_F(WindowTest, LauncherInABundleWaitsForTheUpdaterAndSweepsItsLeftovers) {
  const fs::path programs = tmp / "Programme";
  const fs::path bundle = programs / "ORVN Launcher.app";
  fs::create_directories(bundle / "Contents/MacOS");
  fs::copy_file(ORVN_LAUNCHER_BIN, bundle / "Contents/MacOS/orvn-launcher");
  fs::create_directories(programs / "ORVN Launcher.app.previous/Contents/MacOS");
  std::ofstream(programs / ".orvn-launcher-download-17") << "halb";
  fs::create_directories(programs / ".orvn-launcher-unpack-18/ORVN Launcher.app");

  const int updaterLock = ::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::flock(updaterLock, LOCK_EX), 0);
  auto env = launcherEnv();
  env["ORVN_AUTOMATION"] = std::nullopt;
  testing_support::Spawned launcher({(bundle / "Contents/MacOS/orvn-launcher").string()}, launcherErr.string(), env);
  EXPECT_TRUE(testing_support::waitUntil(
      [&] { return readAll(launcherErr).find("wird gerade aktualisiert") != std::string::npos; },
      std::chrono::seconds(20), std::chrono::milliseconds(50)))
      << readAll(launcherErr);
  EXPECT_FALSE(x.waitForWindow(kTitle, std::chrono::milliseconds(500))) << "took the window while the updater works";
  EXPECT_TRUE(fs::exists(programs / ".orvn-launcher-download-17"));
  ::close(updaterLock);

  auto win = x.waitForWindow(kTitle);
  ASSERT_TRUE(win) << readAll(launcherErr);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(programs)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"ORVN Launcher.app"});
  x.requestClose(*win);
  EXPECT_EQ(launcher.waitExit(std::chrono::seconds(20)), 0) << readAll(launcherErr);
}

// An install that ends while the player looks at another window is announced on the
// desktop and marks the window as wanting attention until it is in front again; one
// that ends in front of the player is not.
TEST_F(WindowTest, AnOperationThatEndsOutOfSightIsAnnounced) {
  testing_support::NotificationRecorder notices;
  publishGame("1.0.0");
  server.bodyGate.close();
  auto d = startWindow();
  ASSERT_TRUE(d);
  waitState(*d, [](const json& s) { return s["clientAvailable"] == "1.0.0" && !s["checking"]; });
  auto main = x.waitForWindow(kTitle);
  ASSERT_TRUE(main);
  const Window elsewhere = x.makeWindow();

  x.focus(*main);
  ASSERT_TRUE(page_actions::clickInstall(*d));
  waitState(*d, [](const json& s) { return s["canCancel"] == true && s["written"].get<std::int64_t>() > 0; });
  ASSERT_TRUE(page_actions::clickCancel(*d));
  waitState(*d, [](const json& s) { return s["busy"] == ""; });

  ASSERT_TRUE(page_actions::clickInstall(*d));
  waitState(*d, [](const json& s) { return s["canCancel"] == true && s["written"].get<std::int64_t>() > 0; });
  x.focus(elsewhere);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(x.urgent(*main));
  server.bodyGate.open();
  json s = waitState(*d, [](const json& s) { return s["busy"] == "" && s["clientVersion"] == "1.0.0"; });

  EXPECT_TRUE(testing_support::waitUntil([&] { return x.urgent(*main); }, std::chrono::seconds(10),
                                         std::chrono::milliseconds(50)))
      << "no urgency hint";
  const auto received = notices.waitFor(1);
  ASSERT_EQ(received.size(), 1u) << "the cancelled download ended in front of the player";
  EXPECT_EQ(received[0].title, "Orvane ist bereit");
  EXPECT_EQ(received[0].body, s["message"].get<std::string>().substr(0, s["message"].get<std::string>().find('\n')));
  EXPECT_THAT(received[0].body, testing::StartsWith("Orvane ist bereit. Guten Flug!"));
  EXPECT_EQ(received[0].actions, std::vector<std::string>{"default"});

  // A click on the notice brings the window to the front, which ends its call for attention.
  notices.invoke(received[0].id, "default");
  EXPECT_TRUE(testing_support::waitUntil([&] { return !x.urgent(*main); }, std::chrono::seconds(10),
                                         std::chrono::milliseconds(50)))
      << "the urgency hint stayed with the window in front";
  EXPECT_EQ(notices.received().size(), 1u);
  EXPECT_EQ(closeAndWait(), "0") << readAll(launcherErr);
}

// With a scale factor of two, the usual minimum of 760×640 would take 1520×1280 of
// the 1280×1024 screen; the window asks for no more than the screen holds.
TEST_F(WindowTest, MinimumSizeFitsTheScreenAtAScaleOfTwo) {
  auto env = launcherEnv();
  env["ORVN_AUTOMATION"] = std::nullopt;
  env["GDK_SCALE"] = "2";
  testing_support::Spawned launcher({ORVN_LAUNCHER_BIN}, launcherErr.string(), env);
  auto win = x.waitForWindow(kTitle);
  ASSERT_TRUE(win) << readAll(launcherErr);
  const auto screen = x.screenSize();
  ASSERT_EQ(screen, std::make_pair(1280, 1024));
  // Without a window manager the work area is the whole screen.
  EXPECT_EQ(x.minimumSize(*win), screen);
  EXPECT_EQ(x.size(*win), screen);
  x.requestClose(*win);
  EXPECT_EQ(launcher.waitExit(std::chrono::seconds(20)), 0) << readAll(launcherErr);
}

// The page's context menu speaks German and offers only what fits where the player
// clicked: nothing on plain page, copying on selected text, pasting in a text field.
// The menu's entries are only pixels to the X server, so they are told apart by the
// menu's size and by what choosing them does.
TEST_F(WindowTest, ContextMenuOffersOnlyWhatFitsAndItWorks) {
  auto d = startWindow();
  ASSERT_TRUE(d);
  waitState(*d, [](const json& s) { return !s["checking"]; });
  auto main = x.waitForWindow(kTitle);
  ASSERT_TRUE(main);
  x.focus(*main);
  auto centre = [&](const std::string& selector) {
    json at = d->execute(
        "const r = document.querySelector(arguments[0]).getBoundingClientRect();"
        "return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];",
        json::array({selector}));
    return std::make_pair(at[0].get<int>(), at[1].get<int>());
  };
  const auto before = x.popups();
  auto newMenu = [&](std::chrono::milliseconds bound) -> std::optional<Window> {
    std::optional<Window> menu;
    testing_support::waitUntil(
        [&] {
          for (Window w : x.popups()) {
            if (std::find(before.begin(), before.end(), w) == before.end()) menu = w;
          }
          return menu.has_value();
        },
        bound, std::chrono::milliseconds(50));
    return menu;
  };

  auto [hx, hy] = centre("h1");
  x.rightClick(*main, hx, hy);
  EXPECT_FALSE(newMenu(std::chrono::milliseconds(1500))) << "a menu over plain page";

  d->execute(
      "const r = document.createRange(); r.selectNodeContents(document.querySelector('h1'));"
      "getSelection().removeAllRanges(); getSelection().addRange(r);");
  x.rightClick(*main, hx, hy);
  auto menu = newMenu(std::chrono::seconds(5));
  ASSERT_TRUE(menu) << "no menu over selected text";
  // One entry; WebKit's own menu would list several.
  EXPECT_LT(x.size(*menu).second, 60);
  x.pressKey(XK_Down);
  x.pressKey(XK_Return);
  EXPECT_TRUE(testing_support::waitUntil([&] { return x.popups() == before; }, std::chrono::seconds(5),
                                         std::chrono::milliseconds(50)));
  EXPECT_EQ(x.clipboardText(), "Dein nächster Einsatz wartet.");

  ASSERT_TRUE(page_actions::chooseLanMode(*d));
  const std::string field = "input[inputmode='url']";  // the LAN manifest's address
  d->execute("const f = document.querySelector(arguments[0]); f.value = ''; f.focus();", json::array({field}));
  auto [fx, fy] = centre(field);
  x.rightClick(*main, fx, fy);
  menu = newMenu(std::chrono::seconds(5));
  ASSERT_TRUE(menu) << "no menu in the text field";
  EXPECT_LT(x.size(*menu).second, 60);
  x.pressKey(XK_Down);
  x.pressKey(XK_Return);
  EXPECT_TRUE(testing_support::waitUntil(
      [&] {
        return d->execute("return document.querySelector(arguments[0]).value;", json::array({field})) ==
               "Dein nächster Einsatz wartet.";
      },
      std::chrono::seconds(5), std::chrono::milliseconds(100)))
      << "pasting did not fill the field";
  EXPECT_EQ(closeAndWait(), "0") << readAll(launcherErr);
}

TEST_F(WindowTest, OpensWithoutASessionBus) {
  auto env = launcherEnv();
  env["ORVN_AUTOMATION"] = std::nullopt;
  env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (tmp / "kein-bus").string();
  testing_support::Spawned launcher({ORVN_LAUNCHER_BIN}, launcherErr.string(), env);
  auto win = x.waitForWindow(kTitle);
  ASSERT_TRUE(win) << readAll(launcherErr);
  x.requestClose(*win);
  EXPECT_EQ(launcher.waitExit(std::chrono::seconds(20)), 0) << readAll(launcherErr);
}

// Pictures of the real window in its main states, at the smallest window and at a
// large one, for people to look at; saved into the build folder's "screenshots".
TEST_F(WindowTest, ScreenshotsOfTheMainStates) {
  const fs::path out = ORVN_SCREENSHOT_DIR;
  fs::create_directories(out);
  const std::pair<int, int> sizes[] = {{760, 640}, {1280, 900}};
  auto shoot = [&](const std::string& name) {
    auto win = x.waitForWindow(kTitle);
    ASSERT_TRUE(win);
    for (auto [width, height] : sizes) {
      x.resize(*win, width, height);
      // The page lays out anew and redraws from its next poll; give it that long.
      std::this_thread::sleep_for(std::chrono::milliseconds(900));
      EXPECT_EQ(x.size(*win), std::make_pair(width, height));
      const fs::path file = out / (name + "-" + std::to_string(width) + "x" + std::to_string(height) + ".png");
      fs::remove(file);
      auto r = testing_support::runProcess({.argv = {"/usr/bin/import", "-window", std::to_string(*win), file.string()},
                                            .timeout = std::chrono::seconds(30)});
      EXPECT_EQ(r.exitStatus, 0) << r.err;
      EXPECT_EQ(readAll(file).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << name;
    }
  };

  publishGame("1.0.0");
  server.manifestGate.close();
  auto d = startWindow();
  ASSERT_TRUE(d);
  waitState(*d, [](const json& s) { return s["checking"] == true; });
  auto opened = x.waitForWindow(kTitle);
  ASSERT_TRUE(opened);
  EXPECT_EQ(x.size(*opened), std::make_pair(1000, 760));
  shoot("1-start");

  server.manifestGate.open();
  waitState(*d, [](const json& s) { return s["clientUpdate"] == true && !s["checking"]; });
  shoot("2-update-available");

  server.bodyGate.close();
  ASSERT_TRUE(page_actions::clickInstall(*d));
  waitState(*d, [](const json& s) { return s["canCancel"] == true && s["written"].get<std::int64_t>() > 0; });
  shoot("3-downloading");
  ASSERT_TRUE(page_actions::clickCancel(*d));
  waitState(*d, [](const json& s) { return s["busy"] == ""; });
  server.bodyGate.open();

  server.setManifest("kein Manifest");
  EXPECT_TRUE(callApp(*d, "CheckUpdates")["ok"]);
  waitState(*d, [](const json& s) { return !s["checking"] && s["error"] != ""; });
  ASSERT_TRUE(page_actions::openErrorDetails(*d));
  shoot("4-error-details");

  ASSERT_TRUE(page_actions::chooseLanMode(*d));
  shoot("5-lan-form");

  // What the window tells a window manager.
  auto win = x.waitForWindow(kTitle);
  ASSERT_TRUE(win);
  EXPECT_EQ(x.minimumSize(*win), std::make_pair(760, 640));
  EXPECT_EQ(x.programName(*win), "orvn-launcher");
}

}  // namespace
