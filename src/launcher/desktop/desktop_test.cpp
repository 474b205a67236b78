// The toolkit-neutral half of the desktop window: close guard, bound calls and
// their pool, the folder picker's start folder, the embedded page, the page-ready
// sequence, the reloads after crashes, the notice at an operation's end and the
// context menu's entries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "build_config.h"
#include "launcher/core/app.h"
#include "launcher/desktop/bindings.h"
#include "launcher/desktop/call_pool.h"
#include "launcher/desktop/close_guard.h"
#include "launcher/desktop/crash_reloads.h"
#include "launcher/desktop/folder_start.h"
#include "launcher/desktop/page_files.h"
#include "launcher/desktop/page_ready.h"
#include "launcher/desktop/window_signals.h"
#include "support/release_server.h"
#include "support/run_process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait_state.h"

// The script engine keeps allocations of its own until the process ends.
extern "C" const char* __lsan_default_suppressions() {
  // Keeps leak reports out for the script engine's library, whose context the CallSize test holds
  // for the whole process.
  return "leak:libjavascriptcoregtk-4.1.so\n";
}

namespace launcher::desktop {
namespace {

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// closeRefusal sees only a State, so each case builds a snapshot with designated initializers;
// unset fields keep their defaults, which is the idle state.
TEST(CloseGuard, DecidesFromTheSnapshot) {
  struct Case {
    const char* name;
    State state;
    std::optional<std::string> alert;
  };
  // The hand-over passes even with the game running because closeRefusal checks Restarting first;
  // a folder dialog is neither game nor cancellable, so it gets the install text, and a check
  // alone leaves Busy at None.
  const Case cases[] = {
      {"idle", {}, std::nullopt},
      {"idle after an error", {.Error = "kaputt"}, std::nullopt},
      {"hand-over to the updater",
       {.Busy = OperationKind::Launcher, .Phase = OperationPhase::Restarting},
       std::nullopt},
      {"launcher download",
       {.Busy = OperationKind::Launcher, .Phase = OperationPhase::Downloading, .CanCancel = true},
       kBusyDownloadText},
      {"launcher installing", {.Busy = OperationKind::Launcher, .Phase = OperationPhase::Installing}, kBusyInstallText},
      {"game", {.GameRunning = true}, kBusyGameText},
      {"game wins over download",
       {.Busy = OperationKind::Client, .CanCancel = true, .GameRunning = true},
       kBusyGameText},
      {"game while handing over",
       {.Busy = OperationKind::Launcher, .Phase = OperationPhase::Restarting, .GameRunning = true},
       std::nullopt},
      {"client download",
       {.Busy = OperationKind::Client, .Phase = OperationPhase::Downloading, .CanCancel = true},
       kBusyDownloadText},
      {"client preparing", {.Busy = OperationKind::Client, .Phase = OperationPhase::Preparing}, kBusyInstallText},
      {"client installing", {.Busy = OperationKind::Client, .Phase = OperationPhase::Installing}, kBusyInstallText},
      {"folder dialog open", {.Busy = OperationKind::Directory}, kBusyInstallText},
      {"check alone", {.Checking = true}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(closeRefusal(c.state), c.alert);
  }
}

TEST(EndNotice, SaysTheOutcomeWithTheFirstLineOfItsText) {
  struct Case {
    const char* name;
    OperationKind kind;
    State after;
    std::optional<EndNotice> notice;
  };
  // A success message longer than kClientReady; the notice's body keeps all of it.
  const std::string ready =
      std::string(kClientReady) + " Delta-Update: 2 von 9 Dateien geändert, 1 MB statt 300 MB geladen.";
  // Only the first line of an error becomes the body, so the Details line is dropped; a Directory
  // outcome gives no notice whether it succeeded or failed.
  const Case cases[] = {
      {"installed", OperationKind::Client, {.Message = ready}, EndNotice{"Orvane ist bereit", ready}},
      {"failed, details below",
       OperationKind::Client,
       {.Message = "", .Error = "Nicht genug Speicherplatz in /spiele: benötigt 600 MB, frei 399,6 MB\nDetails"},
       EndNotice{"Installation fehlgeschlagen",
                 "Nicht genug Speicherplatz in /spiele: benötigt 600 MB, frei 399,6 MB"}},
      {"cancelled",
       OperationKind::Client,
       {.Message = kCancelledMessage},
       EndNotice{"Download abgebrochen", kCancelledMessage}},
      {"launcher update failed",
       OperationKind::Launcher,
       {.Error = "Update-Helfer fehlt"},
       EndNotice{"Launcher-Update fehlgeschlagen", "Update-Helfer fehlt"}},
      {"folder chosen", OperationKind::Directory, {.Message = "Ordner gespeichert."}, std::nullopt},
      {"folder refused", OperationKind::Directory, {.Error = "Keine Schreibrechte"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto notice = endNotice(c.kind, c.after);
    // Presence is asserted first, so a missing notice fails once instead of reading an empty
    // optional below.
    ASSERT_EQ(notice.has_value(), c.notice.has_value());
    if (!notice) continue;
    EXPECT_EQ(notice->title, c.notice->title);
    EXPECT_EQ(notice->body, c.notice->body);
  }
}

TEST(PageMenu, CopiesSelectedTextAndEditsOnlyInFields) {
  struct Case {
    bool selection, editable;
    std::vector<std::string> labels;
  };
  // Kopieren needs a selection, Einfügen an editable field and Ausschneiden both; with neither the
  // menu is empty.
  const Case cases[] = {
      {false, false, {}},
      {true, false, {"Kopieren"}},
      {false, true, {"Einfügen"}},
      {true, true, {"Ausschneiden", "Kopieren", "Einfügen"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "selection " << c.selection << ", editable " << c.editable);
    std::vector<std::string> labels;
    // Only the labels are compared, in the order pageMenu returns them.
    for (const auto& e : pageMenu(c.selection, c.editable)) labels.push_back(e.label);
    EXPECT_EQ(labels, c.labels);
  }
}

TEST(PickerStartFolder, FallsBackToTheParentThenToNothing) {
  TempDir tmp;
  fs::create_directories(tmp / "spiele");
  std::ofstream(tmp / "datei").put('x');
  struct Case {
    std::string path;
    std::optional<std::string> start;
  };
  // An existing folder is its own start, a missing child falls back to its existing parent, a file
  // gives its folder, two missing levels give nothing, a missing folder under the root gives "/",
  // and a relative or empty path gives nothing.
  const Case cases[] = {
      {(tmp / "spiele").string(), (tmp / "spiele").string()},
      {(tmp / "spiele" / "client").string(), (tmp / "spiele").string()},
      {(tmp / "datei").string(), tmp.path().string()},
      {(tmp / "fehlt" / "client").string(), std::nullopt},
      {"/orvn-gibt-es-nicht", "/"},
      {"client", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(pickerStartFolder(c.path), c.start);
  }
}

TEST(EmbeddedPage, ServesIndexAndEveryAssetItNames) {
  const EmbeddedFile* index = findPageFile("/");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->path, "index.html");
  // Both / and /index.html must find the very same embedded entry, compared by pointer.
  EXPECT_EQ(findPageFile("/index.html"), index);
  EXPECT_EQ(mediaType(index->path), "text/html; charset=utf-8");

  // Relative references, as a page served from any root must use; each is embedded.
  const std::string html(index->data);
  // Matches src="./x" and href="./x" in the markup and captures the path after ./, which must then
  // be found as /x.
  const std::regex ref(R"re((?:src|href)="\./([^"]+)")re");
  int refs = 0;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), ref); it != std::sregex_iterator(); ++it, ++refs) {
    const std::string path = (*it)[1];
    SCOPED_TRACE(path);
    const EmbeddedFile* file = findPageFile("/" + path);
    ASSERT_NE(file, nullptr);
    EXPECT_FALSE(file->data.empty());
    EXPECT_NE(mediaType(path), "application/octet-stream");
  }
  // At least two references must match, so a page that changed its reference style cannot pass
  // with nothing checked.
  EXPECT_GE(refs, 2) << "the page's script and style sheet";

  // Lookups are exact: a missing leading slash, dot segments, a doubled slash, a folder, a percent
  // escape or a change of case reaches no file.
  for (const char* bad : {"", "index.html", "/../index.html", "/./index.html", "//index.html", "/assets", "/assets/",
                          "/%2e%2e/index.html", "/INDEX.HTML"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(findPageFile(bad), nullptr);
  }
}

TEST(EmbeddedPage, IconIsASquarePNGOf1024Pixels) {
  const std::string_view png = applicationIconPNG();
  ASSERT_GT(png.size(), 24u);
  // The eight-byte PNG signature comes first; the IHDR chunk then holds width and height as
  // big-endian 32-bit values at offsets 16 and 20.
  EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(png[at])) << 24) | (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint32_t(std::uint8_t(png[at + 3]));
  };
  EXPECT_EQ(be32(16), 1024u);
  EXPECT_EQ(be32(20), 1024u);
}

// A user with a settings folder and a launcher whose update server answers on loopback.
struct Machine {
  TempDir tmp;
  // HOME points into the temporary folder, so whatever the App reads or writes under the user's
  // home stays there.
  ScopedEnv home{"HOME", (tmp / "home").string()};
  fs::path configRoot = tmp / "home" / ".config";
  fs::path executable = tmp / "opt" / "orvn-launcher";
  testing_support::ReleaseServer server;

  Machine() { fs::create_directories(executable.parent_path()); }

  // Points the App's manifest at the loopback server; chooseInstallDir turns on the folder
  // question that the PageReady test needs.
  std::unique_ptr<App> start(bool chooseInstallDir = false) {
    options o;
    o.manifestURL = server.manifestURL();
    o.manifestExplicit = true;
    o.chooseInstallDir = chooseInstallDir;
    return newApp({}, executable.string(), configRoot.string(), o);
  }
};

// Goes through the dispatcher, so tests see the state as the JSON text the page receives.
nlohmann::json stateOf(App& app) {
  return nlohmann::json::parse(callBound(app, R"({"op":"GetState","args":[]})").json);
}

TEST(BoundCalls, MalformedCallsAreRefusedAndChangeNothing) {
  Machine m;
  auto app = m.start();
  // Snapshot before the calls; every refused call must leave the state equal to it.
  const State before = app->GetState();
  // One byte over kMaxArgumentBytes, 65537 bytes, refused for its length while the whole call
  // still fits within kMaxCallBytes.
  const std::string huge(kMaxArgumentBytes + 1, 'x');
  struct Case {
    std::string request;
    std::string error;
  };
  // op must be a string naming an operation exactly, with no case folding or trailing NUL, and no
  // method of App outside the table such as Quit or beginLocked; args must be a list of the right
  // length whose items are all strings.
  const Case cases[] = {
      {"", "Ungültiger Aufruf: Name der Operation fehlt"},
      {"[1,2]", "Ungültiger Aufruf: Name der Operation fehlt"},
      {R"({"args":[]})", "Ungültiger Aufruf: Name der Operation fehlt"},
      {R"({"op":7,"args":[]})", "Ungültiger Aufruf: Name der Operation fehlt"},
      {R"({"op":"Quit","args":[]})", R"(Unbekannte Operation "Quit")"},
      {R"({"op":"beginLocked","args":["client"]})", R"(Unbekannte Operation "beginLocked")"},
      {R"({"op":"getstate","args":[]})", R"(Unbekannte Operation "getstate")"},
      {R"({"op":"GetState\u0000","args":[]})", R"(Unbekannte Operation "GetState\x00")"},
      {R"({"op":"GetState","args":{}})", "GetState: Argumente müssen eine Liste sein"},
      {R"({"op":"GetState","args":[1]})", "GetState erwartet 0 Argumente, erhalten: 1"},
      {R"({"op":"InstallClient","args":["x"]})", "InstallClient erwartet 0 Argumente, erhalten: 1"},
      {R"({"op":"SaveNetwork","args":["lan"]})", "SaveNetwork erwartet 2 Argumente, erhalten: 1"},
      {R"({"op":"SaveNetwork","args":["lan","a","b"]})", "SaveNetwork erwartet 2 Argumente, erhalten: 3"},
      {R"({"op":"SaveNetwork","args":["lan",null]})", "SaveNetwork: Argument 2 muss ein Text sein"},
      {R"({"op":"SaveNetwork","args":[1,"http://h/"]})", "SaveNetwork: Argument 1 muss ein Text sein"},
      {R"({"op":"SaveNetwork","args":["lan",{"toString":"x"}]})", "SaveNetwork: Argument 2 muss ein Text sein"},
      {R"({"op":"SaveNetwork","args":["lan",")" + huge + R"("]})",
       "SaveNetwork: Argument 2 ist zu lang (höchstens 65536 Bytes)"},
      // The whole call counts, not only its arguments.
      {R"({"op":"GetState","args":[],"pad":")" + std::string(kMaxCallBytes, ' ') + R"("})", kCallTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 80));
    const CallOutcome out = callBound(*app, c.request);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.error, c.error);
  }
  // No settings file may appear either, so no refused call reached an operation that saves.
  EXPECT_EQ(app->GetState(), before);
  EXPECT_FALSE(fs::exists(m.configRoot / "orvane" / kConfigFileName));
}

TEST(BoundCalls, ReachTheAppAndCarryItsErrors) {
  Machine m;
  // With the manifest gate closed the check started below stays running, so the checking flag can
  // be seen.
  m.server.manifestGate.close();
  auto app = m.start();

  const nlohmann::json state = stateOf(*app);
  // 26 keys, the same count the page contract test asserts for a default State.
  EXPECT_EQ(state.size(), 26u);
  EXPECT_EQ(state["launcherVersion"], build::kLauncherVersion);
  EXPECT_EQ(state["manifestURL"], m.server.manifestURL());

  // Errors of the App reach the page as they are; calls without a value have none.
  CallOutcome install = callBound(*app, R"({"op":"InstallClient","args":[]})");
  // InstallClient before any check fails with the App's own kCheckFirst text, unchanged.
  EXPECT_FALSE(install.ok);
  EXPECT_EQ(install.error, kCheckFirst);
  CallOutcome save = callBound(*app, R"({"op":"SaveNetwork","args":["LAN",""]})");
  EXPECT_FALSE(save.ok);
  EXPECT_FALSE(save.error.empty());

  // CheckUpdates returns at once with no value while the check itself keeps running in the App.
  CallOutcome check = callBound(*app, R"({"op":"CheckUpdates","args":[]})");
  EXPECT_TRUE(check.ok) << check.error;
  EXPECT_EQ(check.json, "");
  EXPECT_TRUE(stateOf(*app)["checking"]);
  // A zero-arity call without an args list is accepted; only a list of the wrong length or type is
  // refused.
  CallOutcome cancel = callBound(*app, R"({"op":"Cancel"})");
  EXPECT_TRUE(cancel.ok);
  EXPECT_EQ(cancel.json, "");

  // The folder picker is absent outside the window: the App says so through the state.
  CallOutcome choose = callBound(*app, R"({"op":"ChooseInstallDir","args":[]})");
  // Without window hooks the call still succeeds; the missing picker shows up as the state's
  // error.
  EXPECT_TRUE(choose.ok) << choose.error;
  EXPECT_EQ(stateOf(*app)["error"], kNoFolderPicker);
  // Opening the gate lets the server answer the check that is still waiting on it.
  m.server.manifestGate.open();
}

// The page's sources against the table: every operation they reach is one the window
// binds, called with as many arguments as it takes, and every key they read is one the
// state or the details carry. The table and the keys go to the check as JSON; the check
// reads the page with the page's own parsers (a component's markup included), in Node.
TEST(PageOperations, ThePageUsesOnlyWhatTheWindowBinds) {
  TempDir tmp;
  auto keysOf = [](const std::string& text) {
    // Keys come out in the order the JSON text lists them, since ordered_json keeps that order
    // when parsing.
    const auto object = nlohmann::ordered_json::parse(text);  // in the order sent
    nlohmann::json keys = nlohmann::json::array();
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
  };
  // Default State and Details serve only for their key sets; their values are not checked.
  nlohmann::json contract = {{"operations", nlohmann::json::array()},
                             {"stateKeys", keysOf(stateJSON(State{}))},
                             {"detailsKeys", keysOf(detailsJSON(Details{}))}};
  for (const auto& op : pageOperations()) {
    contract["operations"].push_back({{"name", op.name}, {"arity", op.arity}, {"extra", op.extra}});
  }
  ASSERT_EQ(contract["stateKeys"].size(), 26u);
  // Exactly eight operations are not extra, the page's original set that a window binding only
  // those still serves.
  ASSERT_EQ(std::ranges::count_if(pageOperations(), [](const PageOperation& op) { return !op.extra; }), 8);
  const fs::path file = tmp / "page-contract.json";
  std::ofstream(file) << contract.dump(2);

  // ORVN_NODE and ORVN_PAGE_CHECK are paths given by the build; on a nonzero exit the script's
  // output is printed.
  const auto run = testing_support::runProcess({.argv = {ORVN_NODE, ORVN_PAGE_CHECK, file.string()}});
  EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
}

// The size function in a real script engine, against the engine's own JSON text.
TEST(CallSize, NeverOverstatesTheJSONAndPassesTheLimitForLargeMessages) {
  // Kept to the end of the process: the engine's teardown runs into the
  // sanitizers' view of the C++ library that this test is built with.
  static JSCContext* const js = jsc_context_new();
  const std::string limit = std::to_string(kMaxCallBytes);
  // Also measures the engine's own JSON text in UTF-8 bytes: unescape(encodeURIComponent(text))
  // turns each UTF-8 byte into one character, so its length counts bytes; it is null when
  // stringify throws or yields undefined.
  const std::string check = std::string(
                                "((sizeOf, m) => { let text; try { text = JSON.stringify(m); } catch { }"
                                "const bytes = text === undefined ? null : unescape(encodeURIComponent(text)).length;"
                                "const size = sizeOf(m, ") +
                            limit + "); return JSON.stringify([size, bytes]); })(" + kCallSizeFunction + ", ";
  struct Case {
    const char* message;
    bool tooLarge;
  };
  // Below the limit: a full 65536-byte argument, escapes and astral characters; above it: long
  // strings, a String object, a long padding value or key, a million-item array or typed array,
  // and 200000 nested arrays for which stringify itself may throw.
  const Case cases[] = {
      {"{op: 'GetState', args: []}", false},
      {"{op: 'SaveNetwork', args: ['lan', 'h'.repeat(65536)]}", false},
      {R"({op: 'SaveNetwork', args: ['\u00e4\u{1F600}\n\u0001"', {a: undefined, b: [null, 1.5e300, true]}]})", false},
      {"{op: 'SaveNetwork', args: ['lan', 'x'.repeat(8 << 20)]}", true},
      {"{op: 'SaveNetwork', args: ['lan', new String('x'.repeat(1 << 20))]}", true},
      {"{op: 'GetState', args: [], pad: 'p'.repeat(300000)}", true},
      {"{op: 'GetState', args: new Array(1 << 20).fill(0)}", true},
      {"{op: 'GetState', args: new Uint8Array(1 << 20)}", true},
      {"{op: 'GetState', args: [], ['k'.repeat(300000)]: 1}", true},
      {"(() => { let m = []; for (let i = 0; i < 200000; i++) m = [m]; return m; })()", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Length -1 tells the engine the script text ends at its NUL.
    JSCValue* out = jsc_context_evaluate(js, (check + c.message + ")").c_str(), -1);
    gchar* text = jsc_value_is_string(out) ? jsc_value_to_string(out) : nullptr;
    // Parsing without exceptions gives a discarded value on bad or empty text, which then fails
    // the is_array check instead of throwing.
    const auto sizes = nlohmann::json::parse(text ? text : "", nullptr, false);
    g_free(text);
    g_object_unref(out);
    ASSERT_TRUE(sizes.is_array()) << "the engine threw";
    const double size = sizes[0].get<double>();
    // Only when the engine produced JSON text can the size be checked as a lower bound of it.
    if (sizes[1].is_number()) {
      EXPECT_LE(size, sizes[1].get<double>()) << "a lower bound of the JSON text";
    }
    // The size must cross kMaxCallBytes for exactly the cases marked too large.
    EXPECT_EQ(size > double(kMaxCallBytes), c.tooLarge) << size;
  }
}

// Workers that hold their tasks until the test lets them go.
struct HeldTasks {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  bool release = false;

  // Each task counts itself running, wakes waitRunning, then blocks on the same mutex until letGo;
  // done counts those that finished.
  std::function<void()> task(std::atomic<int>& done) {
    return [this, &done] {
      std::unique_lock lock(mu);
      ++running;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      ++done;
    };
  }
  // Waits up to ten seconds for exactly n tasks to be running at once.
  bool waitRunning(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return running == n; });
  }
  void letGo() {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
};

TEST(CallPool, QueuesUpToItsBoundRefusesTheRestAndRunsWhatItTookBeforeClosing) {
  HeldTasks held;
  std::atomic<int> done = 0;
  {
    CallPool pool(3, 5);
    // Three tasks fill the three workers; waitRunning makes sure all three are busy, so the next
    // five must wait in the queue.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.trySubmit(held.task(done)));
    ASSERT_TRUE(held.waitRunning(3));
    // Five waiting tasks reach the queue bound, so the ninth is refused.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(pool.trySubmit(held.task(done))) << i;
    bool dropped = false;
    // The marker's use count shows that the refused lambda was destroyed and not kept in the
    // queue.
    auto marker = std::make_shared<int>(0);
    EXPECT_FALSE(pool.trySubmit([&dropped, marker] { dropped = true; }));
    EXPECT_EQ(marker.use_count(), 1) << "a refused task is not kept";
    // Still three: the waiting tasks outnumbered the idle workers, but threads_ had already
    // reached the bound of three.
    EXPECT_EQ(held.running, 3) << "no worker beyond the bound";

    held.letGo();
    pool.close();
    // close ran all eight tasks, the three held ones and the five queued.
    EXPECT_EQ(done, 8);
    EXPECT_FALSE(dropped);
    EXPECT_FALSE(pool.trySubmit([] {})) << "closed";
  }
  // Once a burst has drained, the pool takes work again.
  CallPool pool(2, 2);
  // Fifty rounds of two tasks in a pool with two workers and room for two: each round waits until
  // both ran, so every round's submissions must still be taken.
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> ran = 0;
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(pool.trySubmit([&] { ++ran; }));
    ASSERT_TRUE(testing_support::waitUntil([&] { return ran == 2; }, std::chrono::seconds(10)));
  }
}

TEST(CrashReloads, GivesUpOnAPageThatKeepsCrashingButNotOnOneThatRanAWhile) {
  auto now = std::chrono::steady_clock::time_point{};
  // A clock the test advances by hand, so times are exact and nothing sleeps.
  CrashReloads reloads([&] { return now; });
  auto crashAfter = [&](std::chrono::seconds ran) {
    reloads.loaded();
    now += ran;
    return reloads.reloadAfterCrash();
  };
  // Three short runs use up the three reloads.
  for (int i = 0; i < kMaxCrashReloads; ++i) EXPECT_TRUE(crashAfter(std::chrono::seconds(2))) << i;
  // A run of exactly kPageRunsWell, 30 seconds, resets the count before counting, so this is
  // reload 1 again.
  EXPECT_TRUE(crashAfter(kPageRunsWell)) << "ran long enough: counted afresh";
  // Two runs of 29 seconds each count as reloads 2 and 3.
  for (int i = 1; i < kMaxCrashReloads; ++i) EXPECT_TRUE(crashAfter(kPageRunsWell - std::chrono::seconds(1))) << i;
  // A fourth short run is refused.
  EXPECT_FALSE(crashAfter(std::chrono::seconds(1)));
  // Given up: the page is not loaded again, so a later crash report changes nothing.
  now += std::chrono::hours(1);
  // No loaded() since, so loadedAt_ is empty and the hour that passed cannot reset the count.
  EXPECT_FALSE(reloads.reloadAfterCrash());
}

TEST(PageReady, ChosenFolderComesBeforeTheFirstCheck) {
  Machine m;
  m.server.manifestGate.close();  // the check stays visible as running
  for (bool choose : {false, true}) {
    SCOPED_TRACE(choose ? "choose-install-dir" : "plain");
    auto app = m.start(choose);
    std::atomic<int> asked = 0;
    std::atomic<bool> checkingWhileAsked = false;
    // The second hook answers the folder question; it records whether a check was already running
    // when it was asked.
    app->setWindowHooks(nullptr, [&](const std::string&) -> base::Result<std::string> {
      ++asked;
      checkingWhileAsked = app->GetState().Checking;
      return std::string();  // the user cancels: the check still follows
    });
    // runPageReady asks for the folder, when chooseInstallDir is set, before it starts the first
    // check, which then stays running behind the closed gate.
    runPageReady(*app);
    EXPECT_EQ(asked, choose ? 1 : 0);
    EXPECT_FALSE(checkingWhileAsked);
    EXPECT_TRUE(app->GetState().Checking);
  }
  m.server.manifestGate.open();
}

}  // namespace
}  // namespace launcher::desktop
