// The launcher's self-update: a fake installed bundle in a temporary folder, a loopback
// server with a real bundle archive, and both a recording stand-in and the real updater.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "build_config.h"
#include "launcher/core/app.h"
#include "launcher/core/bundle_folder.h"
#include "support/error_matchers.h"
#include "support/graphical_session.h"
#include "support/release_server.h"
#include "support/run_process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait_state.h"
#include "support/zip_builder.h"
#include "update/archive.h"
#include "updater/updater.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;
using testing_support::FailedWith;
using testing_support::readBytes;
using testing_support::Succeeded;

// Every wait in this file goes through here with a 20-second default bound. Callers read their
// checks off the returned State rather than calling GetState again.
State waitUntil(App& app, const std::function<bool(const State&)>& done, std::chrono::milliseconds bound = 20s) {
  return testing_support::waitForState(app, done, bound);
}

// Lists only the folder's direct entries, in directory order, by file name. Callers therefore
// compare against an empty or one-element vector, never a longer ordered one. A missing folder
// makes std::filesystem throw.
std::vector<std::string> namesStartingWith(const fs::path& folder, std::string_view prefix) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().filename().string().starts_with(prefix)) names.push_back(e.path().filename().string());
  }
  return names;
}

// Creates the missing parent folders and writes the file with mode 0755. A failed write records a
// fatal gtest failure, but it only returns from this helper, so the calling test goes on.
void writeExecutable(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  ASSERT_THAT(base::writeFile(path, text, 0755), Succeeded());
}

// How a test's launcher archive departs from a good one.
struct Bundle {
  // The archive's top-level folder; a name other than kBundleName gives the "another top folder"
  // refusal.
  std::string top = kBundleName;
  std::function<void(testing_support::ZipBuilder&)> extra = {};  // adds more entries
  // The mode of the new launcher inside the archive; 0644 gives the "not executable" refusal.
  std::uint32_t launcherMode = 0755;
  // False leaves the updater out of the archive, so the new bundle could not update itself later.
  bool updater = true;
  // The default script writes "neu" and its arguments to neu-aufruf.txt through a .tmp file and a
  // rename. If ORVN_HANDOVER_FD is set, it also prints "primary" to that descriptor.
  std::string launcher = {};  // the new launcher's script; empty: one that records its call
};

// A launcher installed as a bundle in "Programme", a settings folder, and an update
// server that publishes a newer desktop launcher.
class SelfUpdate : public testing::Test {
 protected:
  testing_support::TempDir tmp;
  // Must stay declared after tmp: members are initialised in declaration order, and this
  // initialiser already reads tmp.
  testing_support::ScopedEnv home{"HOME", (tmp / "home").string()};
  // copyUpdater places its copy in fs::temp_directory_path(), which follows TMPDIR, so the copies
  // land in tmp/tmp where the tests look for them.
  testing_support::ScopedEnv tmpdir{"TMPDIR", (tmp / "tmp").string()};
  fs::path configRoot = tmp / "home/.config";
  fs::path programs = tmp / "Programme";
  fs::path bundle = programs / kBundleName;
  // The old launcher inside the installed bundle. Its content is compared after each test to prove
  // the running bundle was left alone.
  fs::path executable = bundle / "Contents/MacOS/orvn-launcher";
  fs::path updaterRecord = tmp / "updater-aufruf.txt";
  testing_support::ReleaseServer server;

  // tmp/tmp must exist before any update, because createUniqueFile makes the updater copy there.
  void SetUp() override {
    fs::create_directories(tmp / "tmp");
    writeExecutable(executable, "#!/bin/sh\necho alt\n");
    // Stands in for the updater: records where it runs and what it was told.
    writeExecutable(bundle / "Contents/MacOS/orvn-updater",
                    "#!/bin/sh\n{ echo \"$0\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > '" +
                        updaterRecord.string() + ".tmp'\nmv '" + updaterRecord.string() + ".tmp' '" +
                        updaterRecord.string() + "'\n");
  }

  // Rebuilds tmp/launcher.zip on every call, overwriting the previous one, and returns its bytes
  // for publish.
  std::string bundleZip(const Bundle& b = {}) {
    const fs::path zip = tmp / "launcher.zip";
    testing_support::ZipBuilder builder(zip);
    // Written under another name and renamed, so a test that sees the record sees all of it.
    const std::string record = (tmp / "neu-aufruf.txt").string();
    builder.file(b.top + "/Contents/MacOS/orvn-launcher",
                 !b.launcher.empty()
                     ? b.launcher
                     : "#!/bin/sh\n{ echo neu; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > '" + record +
                           ".tmp'\nmv '" + record + ".tmp' '" + record +
                           "'\n[ -z \"$ORVN_HANDOVER_FD\" ] || printf 'primary\\n' >&\"$ORVN_HANDOVER_FD\"\n",
                 b.launcherMode);
    // Without this entry CheckLauncherBundle refuses the bundle with "fehlt im Archiv".
    if (b.updater) builder.file(b.top + "/Contents/MacOS/orvn-updater", "#!/bin/sh\n", 0755);
    builder.file(b.top + "/Contents/Resources/version.txt", "9.0.0");
    // Large enough to arrive in several pieces, so the server can stop half-way.
    builder.file(b.top + "/Contents/Resources/daten.bin", std::string(512 * 1024, 'x'), 0644, ZIP_CM_STORE);
    if (b.extra) b.extra(builder);
    builder.write();
    return readBytes(zip);
  }

  // Publishes a client and a desktop launcher `version` served from `bytes`.
  void publish(const std::string& bytes, const std::string& version = "9.0.0", const std::string& format = "app-zip",
               const std::string& sha = "") {
    // The artifact's sha256 and size are computed from the same bytes the server hands out.
    // Passing sha replaces only the digest, as the digest-mismatch case does with 64 zeros.
    server.addFile("launcher.zip", bytes);
    // The format travels into Artifact::Format. prepareSelfUpdate accepts only "app-zip"; "zip" is
    // refused with kFullBundleNeeded.
    const std::string desktop = R"({"version": ")" + version + R"(", "artifacts": {")" + build::kPlatformKey +
                                R"(": {"url": "files/launcher.zip", "sha256": ")" +
                                (sha.empty() ? testing_support::sha256Hex(bytes) : sha) + R"(", "size": )" +
                                std::to_string(bytes.size()) + R"(, "format": ")" + format + R"("}}})";
    const fs::path client = tmp / "client.zip";
    // A minimal client archive, needed only because publishClient wants a client release beside
    // the desktop entry.
    testing_support::ZipBuilder(client).file("bin/orvane", "#!/bin/sh\n", 0755).write();
    server.publishClient("1.0.0", client, "bin/orvane", R"({"version": "0.0.1", "desktop": )" + desktop + "}");
  }

  // UpdateLauncher copies the verifier and command line under the lock at call time, so a test may
  // replace either between start and UpdateLauncher. The wait for !Checking matters because
  // UpdateLauncher refuses while state_.Checking is set.
  std::unique_ptr<App> start(const fs::path& exe) {
    options o;
    o.manifestURL = server.manifestURL();
    o.manifestExplicit = true;
    auto app = newApp({}, exe.string(), configRoot.string(), o);
    // These arguments come back after the updater's own "--" in the hand-over command. The inner
    // "--" shows they are forwarded untouched.
    app->setCommandLine({"-network-mode", "lan", "--", "--fenster"});
    app->setBundleVerifier({});
    EXPECT_THAT(app->CheckUpdates(), Succeeded());
    waitUntil(*app, [](const State& st) { return !st.Checking; });
    return app;
  }
  std::unique_ptr<App> start() { return start(executable); }

  // Nothing of an update may be left beside the bundle or in the temporary folder.
  void expectNoLeftovers() {
    // The prefix covers both the download and the unpack folders beside the bundle.
    EXPECT_EQ(namesStartingWith(programs, ".orvn-launcher-"), std::vector<std::string>{});
    EXPECT_EQ(namesStartingWith(tmp / "tmp", "orvn-updater-"), std::vector<std::string>{});
    EXPECT_EQ(readBytes(executable), "#!/bin/sh\necho alt\n");
  }
};

// A full hand-over using the bundle's recording updater script. The test checks the copy, the
// arguments, the staged bundle and the verifier call.
TEST_F(SelfUpdate, HandsOverToAnUpdaterCopyAndQuits) {
  publish(bundleZip());
  auto app = start();
  const fs::path verified = tmp / "geprüft.txt";
  writeExecutable(tmp / "verifier", "#!/bin/sh\necho \"$1\" > '" + verified.string() + "'\n");
  app->setBundleVerifier({(tmp / "verifier").string()});
  std::atomic<int> quits = 0;
  app->setWindowHooks([&] { ++quits; }, nullptr);
  ASSERT_TRUE(app->GetState().LauncherUpdate);

  // Closing the gate holds the body so the test can observe the Downloading phase with Written
  // above zero.
  server.bodyGate.close();
  ASSERT_THAT(app->UpdateLauncher(), Succeeded());
  State mid = waitUntil(*app, [](const State& st) { return st.Written > 0; });
  EXPECT_EQ(mid.Busy, OperationKind::Launcher);
  EXPECT_EQ(mid.Phase, OperationPhase::Downloading);
  EXPECT_TRUE(mid.CanCancel);
  server.bodyGate.open();
  // Busy stays Launcher in the Restarting phase: the task sets only the phase before calling the
  // quit hook, and finish does not run after a successful hand-over.
  State st = waitUntil(*app, [](const State& s) { return s.Phase == OperationPhase::Restarting; });
  EXPECT_EQ(st.Busy, OperationKind::Launcher);
  EXPECT_FALSE(st.CanCancel);
  EXPECT_EQ(st.Error, "");
  // The record exists only after the script's final mv, so once it exists it is complete.
  waitUntil(*app, [&](const State&) { return quits == 1 && fs::exists(updaterRecord); });

  std::vector<std::string> lines;
  std::istringstream in(readBytes(updaterRecord));
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // The copy's path plus eleven fixed arguments up to "--" make twelve lines. Thirteen or more
  // also means some of the forwarded command line arrived, and lines[0] is safe to read.
  ASSERT_GE(lines.size(), 13u);
  const std::string copy = lines[0];
  EXPECT_EQ(fs::path(copy).parent_path(), tmp / "tmp");
  EXPECT_THAT(fs::path(copy).filename().string(), StartsWith("orvn-updater-"));
  // copyUpdater creates the file with mode 0700 and widens it to 0755 only after the write and
  // close succeed.
  EXPECT_EQ(fs::status(copy).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  // The checked bundle was renamed onto the download's unique name, so exactly one
  // download-prefixed entry remains.
  const auto staged = namesStartingWith(programs, ".orvn-launcher-download-");
  ASSERT_EQ(staged.size(), 1u);
  const std::vector<std::string> args(lines.begin() + 1, lines.end());
  EXPECT_EQ(args, (std::vector<std::string>{"--target", bundle.string(), "--source", (programs / staged[0]).string(),
                                            "--wait-pid", std::to_string(::getpid()), "--error-file",
                                            (configRoot / "orvane/launcher-update-error.txt").string(), "--bundle",
                                            "--cleanup-self", "--", "-network-mode", "lan", "--", "--fenster"}));
  // The updater reads the hand-over as meant.
  auto parsed = updater::parseCommandLine("orvn-updater", args);
  EXPECT_FALSE(parsed.exitStatus) << parsed.diagnostics;
  EXPECT_EQ(parsed.options.target, bundle.string());
  EXPECT_EQ(parsed.options.waitPid, ::getpid());
  EXPECT_TRUE(parsed.options.bundle && parsed.options.cleanupSelf);
  EXPECT_EQ(parsed.options.launcherArgs, (std::vector<std::string>{"-network-mode", "lan", "--", "--fenster"}));

  // The staged path holds the checked bundle; nothing else is left beside the old one.
  EXPECT_EQ(readBytes(programs / staged[0] / "Contents/Resources/version.txt"), "9.0.0");
  // The verifier saw the new bundle where it was unpacked, before it moved.
  EXPECT_THAT(readBytes(verified), StartsWith((programs / ".orvn-launcher-unpack-").string()));
  // Only the unpacked bundle itself is verified, not its unpack folder.
  EXPECT_THAT(readBytes(verified), testing::EndsWith(std::string("/") + kBundleName + "\n"));
  EXPECT_EQ(namesStartingWith(programs, ".orvn-launcher-unpack-"), std::vector<std::string>{});
  EXPECT_EQ(readBytes(executable), "#!/bin/sh\necho alt\n");
  // The recording script does not act on --cleanup-self, so the test deletes the copy itself.
  fs::remove(copy);
}

// Refusals that return before beginLocked. Comparing the whole State shows that no operation,
// phase or error was set.
TEST_F(SelfUpdate, RefusedBeforeAnyOperationStarts) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
  } cases[] = {
      {"no newer launcher", [&] { publish(bundleZip(), "0.0.1"); }, kNoLauncherUpdate},
      {"no desktop release",
       [&] {
         const fs::path client = tmp / "client.zip";
         testing_support::ZipBuilder(client).file("bin/orvane", "#!/bin/sh\n", 0755).write();
         // Published without a desktop entry, so manifest_.Launcher.Desktop is empty.
         server.publishClient("1.0.0", client);
       },
       kNoLauncherUpdate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto app = start();
    const State before = app->GetState();
    EXPECT_THAT(app->UpdateLauncher(), FailedWith(c.error));
    EXPECT_EQ(app->GetState(), before);
  }

  // While a check runs, even an offered update waits for it.
  publish(bundleZip());
  auto app = start();
  // Holding the manifest keeps Checking true. LauncherUpdate from the earlier check is still set,
  // yet UpdateLauncher refuses.
  server.manifestGate.close();
  ASSERT_THAT(app->CheckUpdates(), Succeeded());
  EXPECT_THAT(app->UpdateLauncher(), FailedWith(kNoLauncherUpdate));
  server.manifestGate.open();
  // Lets the check finish before the app is destroyed.
  waitUntil(*app, [](const State& st) { return !st.Checking; });
}

// Failures that happen inside the background task. UpdateLauncher itself succeeds, and the error
// shows up in State once Busy returns to None. Each case must leave only the old bundle behind.
TEST_F(SelfUpdate, FailuresLeaveTheRunningBundleAndNothingElse) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;       // the start of the error shown
    fs::path exe = {};       // the launcher's executable when not the bundle's
    bool cancel = false;     // cancel mid-download
  } cases[] = {
      {"started outside a bundle",
       [&] {
         publish(bundleZip());
         writeExecutable(tmp / "lose/orvn-launcher", "#!/bin/sh\n");
         writeExecutable(tmp / "lose/orvn-updater", "#!/bin/sh\n");
       },
       kFullBundleNeeded, tmp / "lose/orvn-launcher"},
      {"artifact that is not an app-zip", [&] { publish(bundleZip(), "9.0.0", "zip"); }, kFullBundleNeeded},
      {"updater missing",
       [&] {
         publish(bundleZip());
         fs::rename(bundle / "Contents/MacOS/orvn-updater", tmp / "weg");
       },
       "Update-Helfer fehlt: stat " + (bundle / "Contents/MacOS/orvn-updater").string() + ": No such file"},
      // What the updater could not start or a later self-update would lack is refused
      // in words that name the archive's paths, not the removed unpack folder.
      {"another top folder", [&] { publish(bundleZip({.top = "Orvane Launcher.app"})); },
       R"(Neuer Launcher unbrauchbar: kein Ordner "ORVN Launcher.app" auf oberster Ebene (gefunden: "Orvane Launcher.app"))"},
      {"a launcher that is not executable", [&] { publish(bundleZip({.launcherMode = 0644})); },
       R"(Neuer Launcher unbrauchbar: Launcher-Programm "ORVN Launcher.app/Contents/MacOS/orvn-launcher" ist nicht ausführbar)"},
      {"no updater in the new bundle", [&] { publish(bundleZip({.updater = false})); },
       R"(Neuer Launcher unbrauchbar: Update-Helfer "ORVN Launcher.app/Contents/MacOS/orvn-updater" fehlt im Archiv)"},
      {"a symbolic link in the bundle",
       [&] {
         publish(bundleZip({.extra = [](testing_support::ZipBuilder& z) {
           z.symlink(std::string(kBundleName) + "/Contents/Frameworks/lib", "/usr/lib");
         }}));
       },
       "symbolischer Link im ZIP ist nicht erlaubt"},
      {"refused signature",
       [&] {
         publish(bundleZip());
         writeExecutable(tmp / "verifier", "#!/bin/sh\necho \"nicht signiert: $1\"\nexit 3\n");
       },
       "App-Signatur ungültig: nicht signiert: " + programs.string() + "/.orvn-launcher-unpack-"},
      {"digest mismatch", [&] { publish(bundleZip(), "9.0.0", "app-zip", std::string(64, '0')); }, "SHA-256"},
      {"cancelled download", [&] { publish(bundleZip()); }, "", {}, true},
  };
  // Cases share the fixture's files, so the end of each iteration restores the updater and removes
  // the verifier for the next one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto app = start(c.exe.empty() ? executable : c.exe);
    if (fs::exists(tmp / "verifier")) app->setBundleVerifier({(tmp / "verifier").string()});
    bool quit = false;
    app->setWindowHooks([&] { quit = true; }, nullptr);
    // Closed before the call so the download cannot finish before Cancel arrives.
    if (c.cancel) server.bodyGate.close();
    ASSERT_THAT(app->UpdateLauncher(), Succeeded());
    if (c.cancel) {
      waitUntil(*app, [](const State& st) { return st.Written > 0; });
      app->Cancel();
    }
    State st = waitUntil(*app, [](const State& s) { return s.Busy == OperationKind::None; });
    // Opened only after the operation has ended; otherwise the next case's download would stay
    // held.
    server.bodyGate.open();
    EXPECT_FALSE(quit);
    if (c.cancel) {
      EXPECT_EQ(st.Message, kCancelledMessage);
      EXPECT_EQ(st.Error, "");
    } else {
      EXPECT_THAT(st.Error, StartsWith(c.error));
    }
    // A failed or cancelled attempt keeps the launcher update on offer.
    EXPECT_TRUE(st.LauncherUpdate);  // offered again
    expectNoLeftovers();
    if (fs::exists(tmp / "weg")) fs::rename(tmp / "weg", bundle / "Contents/MacOS/orvn-updater");
    fs::remove(tmp / "verifier");
  }
}

// A read-only bundle folder: creating the download file is where writability is first proven.
TEST_F(SelfUpdate, ReadOnlyBundleFolder) {
  publish(bundleZip());
  // As root every mode bit is ignored; only a read-only mount refuses root.
  if (::mount(programs.c_str(), programs.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "cannot bind-mount (" << std::strerror(errno) << "); a read-only folder needs a mount here";
  }
  struct Unmount {
    fs::path path;
    // A lazy detach at scope end makes the folder writable again before TempDir removes it.
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{programs};
  ASSERT_EQ(::mount(nullptr, programs.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
      << std::strerror(errno);
  auto app = start();
  ASSERT_THAT(app->UpdateLauncher(), Succeeded());
  State st = waitUntil(*app, [](const State& s) { return s.Busy == OperationKind::None; });
  EXPECT_THAT(st.Error, StartsWith("Keine Schreibrechte für das Launcher-Update: open " + programs.string() +
                                   "/.orvn-launcher-download-"));
  EXPECT_THAT(st.Error, HasSubstr("Read-only file system"));
  // Refused before a single byte was downloaded.
  EXPECT_EQ(st.Written, 0);
  expectNoLeftovers();
}

TEST_F(SelfUpdate, ABundleTooLargeForTheDiskIsRefusedBeforeUnpacking) {
  // The bundle's folder on a file system of 4 MiB; the archive is small, its content is not.
  fs::create_directories(tmp / "klein");
  // A 4 MiB tmpfs takes the bundle folder. The 6 MiB entry below is compressible, so the archive
  // fits while its unpacked content does not.
  if (::mount("tmpfs", (tmp / "klein").c_str(), "tmpfs", 0, "size=4m") != 0) {
    GTEST_SKIP() << "cannot mount a 4 MiB tmpfs here (needs root in the initial namespace)";
  }
  struct Unmount {
    fs::path path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{tmp / "klein"};
  fs::copy(programs, tmp / "klein/Programme", fs::copy_options::recursive);
  fs::remove_all(programs);
  // The fixture paths are repointed so start(), publish and expectNoLeftovers all use the copy on
  // the small file system.
  programs = tmp / "klein/Programme";
  bundle = programs / kBundleName;
  executable = bundle / "Contents/MacOS/orvn-launcher";
  publish(bundleZip({.extra = [](testing_support::ZipBuilder& z) {
    z.file(std::string(kBundleName) + "/Contents/Resources/gross.bin", std::string(6 << 20, 'x'));
  }}));
  auto app = start();
  ASSERT_THAT(app->UpdateLauncher(), Succeeded());
  State st = waitUntil(*app, [](const State& s) { return s.Busy == OperationKind::None; });
  EXPECT_THAT(st.Error, StartsWith("Nicht genug Speicherplatz in " + programs.string() + ": benötigt "));
  // UnpackBeside refuses after the download succeeded and before it writes anything unpacked.
  EXPECT_GT(st.Written, 0);  // refused after the download, before anything was unpacked
  expectNoLeftovers();
}

// Nothing faked but the server and the new launcher: the launcher's side runs in a
// process of its own, the real updater waits for it to end, swaps and restarts.
class SelfUpdateEndToEnd : public SelfUpdate {
 protected:
  // Replaces the recording script with the built updater, so the swap, restart and cleanup really
  // happen.
  void SetUp() override {
    SelfUpdate::SetUp();
    fs::copy_file(ORVN_UPDATER_PATH, bundle / "Contents/MacOS/orvn-updater", fs::copy_options::overwrite_existing);
  }
  // The launcher side runs in a separate process because the updater waits for --wait-pid to end,
  // which the test process never would. "a b" checks that a forwarded argument keeps its space.
  testing_support::RunResult runLauncherSide() {
    return testing_support::runProcess(
        {.argv = {SELF_UPDATE_DRIVER, executable.string(), configRoot.string(), server.manifestURL(), "-cli", "--",
                  "a b"},
         .env = {{"TMPDIR", (tmp / "tmp").string()}, {"HOME", (tmp / "home").string()}},
         .timeout = 60s});
  }
  // Waits for what only the end of the updater's work can produce.
  bool eventually(const std::function<bool()>& done) { return testing_support::waitUntil(done, 30s, 20ms); }
};

TEST_F(SelfUpdateEndToEnd, TheNewLauncherRunsWithTheOldArguments) {
  publish(bundleZip());
  auto result = runLauncherSide();
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  ASSERT_TRUE(eventually([&] { return fs::exists(tmp / "neu-aufruf.txt"); }));
  // The new launcher got the forwarded arguments "-cli", "--" and "a b" one per line, so the space
  // survived the hand-over.
  EXPECT_EQ(readBytes(tmp / "neu-aufruf.txt"), "neu\n-cli\n--\na b\n");
  EXPECT_EQ(readBytes(bundle / "Contents/Resources/version.txt"), "9.0.0");
  EXPECT_TRUE(eventually([&] {
    // The updater's backup and its own copy vanish only at the end of its work, so both are
    // polled.
    return !fs::exists(programs / (std::string(kBundleName) + ".previous")) &&
           namesStartingWith(tmp / "tmp", "orvn-updater-").empty();
  }));
  EXPECT_EQ(namesStartingWith(programs, ".orvn-launcher-"), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(configRoot / "orvane/launcher-update-error.txt"));
}

TEST_F(SelfUpdateEndToEnd, ANewLauncherThatCannotStartIsRolledBackAndReported) {
  // Passes every check and still cannot start: its interpreter does not exist.
  publish(bundleZip({.launcher = "#!/nicht/vorhanden/sh\n"}));
  // Rewritten so that the restarted old launcher leaves alt-aufruf.txt, which proves the rollback
  // ran.
  writeExecutable(executable, "#!/bin/sh\necho alt > '" + (tmp / "alt-aufruf.txt").string() + "'\n");
  auto result = runLauncherSide();
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  const fs::path errorFile = configRoot / "orvane/launcher-update-error.txt";
  ASSERT_TRUE(eventually([&] { return fs::exists(errorFile) && fs::exists(tmp / "alt-aufruf.txt"); }));
  EXPECT_EQ(readBytes(executable), "#!/bin/sh\necho alt > '" + (tmp / "alt-aufruf.txt").string() + "'\n");
  EXPECT_TRUE(eventually([&] { return namesStartingWith(tmp / "tmp", "orvn-updater-").empty(); }));

  options o;
  // A new App reads the error file into State.Error and removes the file afterwards.
  auto app = newApp({}, executable.string(), configRoot.string(), o);
  EXPECT_THAT(app->GetState().Error, StartsWith(kLauncherErrorIntro));
  EXPECT_FALSE(fs::exists(errorFile));
}

// A window killed while it downloads leaves its download, a killed updater its backup; the
// next start removes them, but nothing that another process still holds locked.
TEST_F(SelfUpdateEndToEnd, LeftoversOfKilledUpdatesGoAtTheNextStart) {
  publish(bundleZip());
  server.bodyGate.close();
  // Each round starts a launcher whose download the closed gate holds. The wait for `killed`
  // downloads counts this round's file beside those the earlier SIGKILLs left behind.
  for (std::size_t killed = 1; killed <= 3; ++killed) {
    testing_support::Spawned launcher(
        {SELF_UPDATE_DRIVER, executable.string(), configRoot.string(), server.manifestURL()},
        (tmp / "driver.log").string(), {{"TMPDIR", (tmp / "tmp").string()}, {"HOME", (tmp / "home").string()}});
    ASSERT_TRUE(eventually([&] {
      return namesStartingWith(programs, std::string(kLauncherDownloadPrefix)).size() == killed;
    })) << readBytes(tmp / "driver.log");
    ::kill(launcher.pid(), SIGKILL);
    launcher.waitExit(10s);
  }
  server.bodyGate.open();
  const fs::path backup = programs / (std::string(kBundleName) + ".previous");
  writeExecutable(backup / "Contents/MacOS/orvn-launcher", "#!/bin/sh\n");
  fs::create_directories(programs / ".orvn-launcher-unpack-5/ORVN Launcher.app");
  // An updater at work holds its staged bundle.
  const fs::path staged = programs / ".orvn-launcher-download-9";
  fs::create_directories(staged / "Contents/MacOS");
  base::UniqueFd updaterLock(::open(staged.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(::flock(updaterLock.get(), LOCK_EX), 0);

  auto app = newApp({}, executable.string(), configRoot.string(), options{});
  app->recoverLauncherBundle();
  // The sweep removes the killed downloads, the unpack folder and the backup, but keeps the locked
  // staged bundle.
  EXPECT_EQ(namesStartingWith(programs, ".orvn-launcher-"), std::vector<std::string>{staged.filename().string()});
  EXPECT_FALSE(fs::exists(backup));
  EXPECT_EQ(readBytes(executable), "#!/bin/sh\necho alt\n");
  EXPECT_EQ(app->GetState().Error, "");

  // Once the updater has gone, its leftover goes too.
  updaterLock = base::UniqueFd();
  app->recoverLauncherBundle();
  EXPECT_EQ(namesStartingWith(programs, ".orvn-launcher-"), std::vector<std::string>{});
}

// A bundle that an update cut short left only as its backup comes back from it, unless an
// updater still holds that backup; a launcher outside a bundle touches nothing.
TEST_F(SelfUpdate, ABundleLeftOnlyAsItsBackupComesBack) {
  const fs::path backup = programs / (std::string(kBundleName) + ".previous");
  fs::rename(bundle, backup);
  const fs::path fromBackup = backup / "Contents/MacOS/orvn-launcher";
  {
    // While this lock is held the backup counts as in use, and recovery does not touch it.
    base::UniqueFd updaterLock(::open(backup.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(::flock(updaterLock.get(), LOCK_EX), 0);
    newApp({}, fromBackup.string(), configRoot.string(), options{})->recoverLauncherBundle();
    EXPECT_FALSE(fs::exists(bundle));
  }
  const fs::path loose = tmp / "lose/bin/orvn-launcher";
  writeExecutable(loose, "#!/bin/sh\n");
  // bundleOfExecutable gives "" for an executable outside any bundle, so recoverLauncherBundle
  // returns at once.
  newApp({}, loose.string(), configRoot.string(), options{})->recoverLauncherBundle();
  EXPECT_FALSE(fs::exists(bundle));

  // Unlocked now, the backup is moved back into place under the bundle's own name.
  newApp({}, fromBackup.string(), configRoot.string(), options{})->recoverLauncherBundle();
  EXPECT_EQ(readBytes(executable), "#!/bin/sh\necho alt\n");
  EXPECT_FALSE(fs::exists(backup));
}

// Only a folder whose name ends exactly in ".app", or ".app.previous", three levels above the
// executable counts. A ".previous" path maps to its bundle, and matching is case-sensitive.
TEST(BundleFolder, BundleOfAnExecutable) {
  const struct {
    std::string executable, bundle;
  } cases[] = {
      {"/A/ORVN Launcher.app/Contents/MacOS/orvn-launcher", "/A/ORVN Launcher.app"},
      {"/A/ORVN Launcher.app.previous/Contents/MacOS/orvn-launcher", "/A/ORVN Launcher.app"},
      {"/A/ORVN Launcher/Contents/MacOS/orvn-launcher", ""},
      {"/A/bin/orvn-launcher", ""},
      {"/A/ORVN Launcher.APP/Contents/MacOS/orvn-launcher", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.executable);
    EXPECT_EQ(bundleOfExecutable(c.executable), c.bundle);
  }
}

TEST(BundleFolder, WaitsWhileAnUpdaterHoldsTheBundle) {
  testing_support::TempDir tmp;
  // flock locks belong to the open file description, so a lock taken on this separate open
  // conflicts with the check's own open even within one process.
  base::UniqueFd held(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  EXPECT_TRUE(heldByUpdater(tmp.path().string()));
  // With the lock held for the whole 100 ms, the wait gives up and reports false.
  EXPECT_FALSE(waitForUpdater(tmp.path().string(), 100ms, 10ms));
  std::thread updaterEnds([&] {
    std::this_thread::sleep_for(200ms);
    held = base::UniqueFd();
  });
  // The lock is released after about 200 ms, well inside the 10 s bound, so the wait ends with
  // true.
  EXPECT_TRUE(waitForUpdater(tmp.path().string(), 10s, 10ms));
  updaterEnds.join();
  EXPECT_FALSE(heldByUpdater(tmp.path().string()));
  // A missing path counts as not held.
  EXPECT_FALSE(heldByUpdater((tmp / "fehlt").string()));
}

// What the build's bundle target makes is what the self-update accepts.
TEST(LauncherBundle, BuiltArchiveUnpacksAsABundle) {
  testing_support::TempDir tmp;
  ASSERT_THAT(update::ExtractZIP(ORVN_BUNDLE_ZIP, tmp.path()), Succeeded());
  for (const char* program : {"orvn-launcher", "orvn-updater"}) {
    SCOPED_TRACE(program);
    const auto perms = fs::status(tmp / kBundleName / "Contents/MacOS" / program).permissions();
    EXPECT_NE(perms & fs::perms::owner_exec, fs::perms::none);
  }
}

}  // namespace
}  // namespace launcher
