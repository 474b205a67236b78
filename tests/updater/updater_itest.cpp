// The built orvn-updater program with real processes, real folders and stand-in launchers.
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/child_process.h"
#include "support/fake_launcher.h"
#include "support/run_process.h"
#include "support/strace.h"
#include "support/temp_dir.h"

namespace updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using updater::fakes::awaitStarts;
using updater::fakes::readStarts;
using updater::fakes::readText;
using updater::fakes::writeFakeBundle;
using updater::fakes::writeFakeLauncher;

using Starts = std::vector<std::vector<std::string>>;

class UpdaterProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(apps_);
    // The launcher runs a temporary copy of the updater, which deletes itself.
    fs::copy_file(ORVN_UPDATER_PATH, copy_);
    fs::permissions(copy_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  }

  testing_support::RunResult runUpdater(std::vector<std::string> args, std::string workDir = {}) {
    args.insert(args.begin(), copy_.string());
    return testing_support::runProcess({.argv = args, .workDir = workDir, .timeout = 30s});
  }

  // The hand-over command line the launcher uses, then its own arguments.
  std::vector<std::string> handOver(const fs::path& target, const fs::path& source, pid_t waitPid, bool bundle) {
    std::vector<std::string> args = {"--target",   target.string(),         "--source",     source.string(),
                                     "--wait-pid", std::to_string(waitPid), "--error-file", errorFile_.string()};
    if (bundle) args.push_back("--bundle");
    args.push_back("--cleanup-self");
    args.push_back("--");
    args.insert(args.end(), launcherArgs_.begin(), launcherArgs_.end());
    return args;
  }

  Starts startsOf(const std::string& tag) const {
    std::vector<std::string> start = {tag};
    start.insert(start.end(), launcherArgs_.begin(), launcherArgs_.end());
    return {start};
  }

  // A finished update: the new launcher in place and started, nothing else left behind.
  void expectUpdated(const testing_support::RunResult& result, const fs::path& target, const fs::path& launcherFile,
                     const fs::path& source) const {
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(awaitStarts(record_, 1), startsOf("new"));
    EXPECT_THAT(readText(launcherFile), HasSubstr("'new'"));
    EXPECT_FALSE(fs::exists(source));
    EXPECT_FALSE(fs::exists(target.string() + ".previous"));
    EXPECT_FALSE(fs::exists(errorFile_));
    EXPECT_FALSE(fs::exists(copy_));
  }

  void expectErrorFile(const std::string& text) const {
    EXPECT_EQ(readText(errorFile_), text);
    EXPECT_EQ(fs::status(errorFile_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }

  testing_support::TempDir dir_;
  const fs::path apps_ = dir_ / "Applications";
  const fs::path copy_ = dir_ / "orvn-updater-4711";
  const fs::path record_ = dir_ / "starts";
  const fs::path errorFile_ = dir_ / "launcher-update-error.txt";
  const std::vector<std::string> launcherArgs_ = {"-cli", "--network-mode=lan", "zwei Wörter", "--", "-h"};
};

TEST_F(UpdaterProgram, SwapsAFileOnceTheLauncherHasEnded) {
  if (!testing_support::haveStrace()) GTEST_SKIP() << "strace is not installed (scripts/setup installs it)";
  const fs::path target = apps_ / "orvn-launcher";
  const fs::path source = apps_ / ".orvn-launcher-download-1";
  writeFakeLauncher(target, "old", record_);
  writeFakeLauncher(source, "new", record_);
  fs::create_directories(apps_ / "orvn-launcher.previous" / "stale");

  testing_support::BlockedChild launcher;
  const pid_t launcherPid = launcher.pid();  // read before this thread reaps it and clears the id
  // strace reports each time the updater asks whether the launcher still runs.
  const fs::path log = dir_ / "strace.log";
  static constexpr const char* kCalls[] = {"kill"};
  std::vector<std::string> argv = testing_support::straceRecord(log, kCalls);
  argv.push_back(copy_.string());
  for (auto& arg : handOver(target, source, launcherPid, false)) argv.push_back(arg);
  std::atomic<bool> ended = false;
  testing_support::RunResult result;
  std::thread updater([&] {
    // LeakSanitizer cannot stop a process that strace already traces.
    result = testing_support::runProcess({.argv = argv, .env = {{"ASAN_OPTIONS", "detect_leaks=0"}}, .timeout = 30s});
    ended = true;
  });
  // While the launcher still runs, the updater waits and touches nothing: once it has
  // asked twice, it is inside its wait.
  const std::string probe = fmt::format("kill({}, 0)", launcherPid);
  auto probes = [&] {
    std::ifstream in(log);
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(probe) != std::string::npos;
    return n;
  };
  const auto bound = std::chrono::steady_clock::now() + 20s;
  while (probes() < 2 && !ended && std::chrono::steady_clock::now() < bound) std::this_thread::sleep_for(10ms);
  EXPECT_GE(probes(), 2) << "the updater never got to its wait";
  EXPECT_FALSE(ended);
  // Both launchers are the updater's while it works: a launcher starting now must see that.
  for (const fs::path& held : {target, source}) {
    SCOPED_TRACE(held.string());
    const int fd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(::flock(fd, LOCK_SH | LOCK_NB), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    ::close(fd);
  }
  EXPECT_THAT(readText(target), HasSubstr("'old'"));
  EXPECT_THAT(readStarts(record_), IsEmpty());

  launcher.releaseAndReap();
  updater.join();
  expectUpdated(result, target, target, source);
}

TEST_F(UpdaterProgram, SwapsABundleAndStartsItsInnerExecutable) {
  const fs::path target = apps_ / "ORVN Launcher.app";
  const fs::path source = apps_ / ".orvn-launcher-download-2";
  writeFakeBundle(target, "old", record_);
  writeFakeBundle(source, "new", record_);

  auto result = runUpdater(handOver(target, source, testing_support::endedProcessId(), true));
  expectUpdated(result, target, target / "Contents" / "MacOS" / "orvn-launcher", source);
}

TEST_F(UpdaterProgram, BundleWithoutInnerExecutableRestartsTheOldOne) {
  const fs::path target = apps_ / "ORVN Launcher.app";
  const fs::path source = apps_ / ".orvn-launcher-download-3";
  writeFakeBundle(target, "old", record_);
  fs::create_directories(source / "Contents" / "Resources");

  auto result = runUpdater(handOver(target, source, testing_support::endedProcessId(), true));
  const std::string message =
      fmt::format("stat {}: No such file or directory", (source / "Contents" / "MacOS" / "orvn-launcher").string());
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.err, "Updater-Fehler: " + message + "\n");
  expectErrorFile(message);
  EXPECT_EQ(awaitStarts(record_, 1), startsOf("old"));
  EXPECT_THAT(readText(target / "Contents" / "MacOS" / "orvn-launcher"), HasSubstr("'old'"));
  EXPECT_TRUE(fs::is_directory(source / "Contents" / "Resources"));
  EXPECT_FALSE(fs::exists(copy_));
}

TEST_F(UpdaterProgram, NewLauncherThatFailsToStartIsRolledBack) {
  const fs::path target = apps_ / "orvn-launcher";
  const fs::path source = apps_ / ".orvn-launcher-download-4";
  writeFakeLauncher(target, "old", record_);
  writeFakeLauncher(source, "new", record_, fs::perms::owner_read | fs::perms::owner_write);
  // An error file from an earlier update is overwritten, not appended to.
  std::ofstream(errorFile_) << "eine frühere, deutlich längere Fehlermeldung\n";

  auto result = runUpdater(handOver(target, source, testing_support::endedProcessId(), false));
  const std::string message =
      fmt::format("aktualisierten Launcher starten: start {}: Permission denied", target.string());
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.err, "Updater-Fehler: " + message + "\n");
  EXPECT_EQ(readText(errorFile_), message);
  EXPECT_EQ(awaitStarts(record_, 1), startsOf("old"));
  EXPECT_THAT(readText(target), HasSubstr("'old'"));
  EXPECT_THAT(readText(source), HasSubstr("'new'"));
  EXPECT_FALSE(fs::exists(apps_ / "orvn-launcher.previous"));
  EXPECT_FALSE(fs::exists(copy_));
}

// A new bundle whose launcher ends at once never took over: the old bundle goes back and
// starts with the reason, and the new one waits at the source for the next start's sweep.
TEST_F(UpdaterProgram, NewBundleThatEndsAtOnceIsRolledBack) {
  const fs::path target = apps_ / "ORVN Launcher.app";
  const fs::path source = apps_ / ".orvn-launcher-download-5";
  writeFakeBundle(target, "old", record_);
  writeFakeBundle(source, "new", record_, updater::fakes::Then::fails);

  auto result = runUpdater(handOver(target, source, testing_support::endedProcessId(), true));
  const std::string message =
      "aktualisierten Launcher starten: der neue Launcher hat sich beendet, ohne das Fenster zu übernehmen "
      "(exit status 1)";
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.err, "Updater-Fehler: " + message + "\n");
  expectErrorFile(message);
  EXPECT_EQ(awaitStarts(record_, 2), (Starts{startsOf("new")[0], startsOf("old")[0]}));
  EXPECT_THAT(readText(target / "Contents" / "MacOS" / "orvn-launcher"), HasSubstr("'old'"));
  EXPECT_THAT(readText(source / "Contents" / "MacOS" / "orvn-launcher"), HasSubstr("'new'"));
  EXPECT_FALSE(fs::exists(apps_ / "ORVN Launcher.app.previous"));
  EXPECT_FALSE(fs::exists(copy_));
}

TEST_F(UpdaterProgram, PathsAreComparedAsAbsoluteFolders) {
  const fs::path target = apps_ / "orvn-launcher";
  writeFakeLauncher(target, "old", record_);
  fs::create_directories(dir_ / "Downloads");
  writeFakeLauncher(dir_ / "Downloads" / "new", "new", record_);

  // Different folders: refused before anything is armed, so no error file and no start.
  auto result = runUpdater({"--target", target.string(), "--source", (dir_ / "Downloads" / "new").string(),
                            "--wait-pid", std::to_string(testing_support::endedProcessId()), "--error-file",
                            errorFile_.string(), "--cleanup-self"});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.err, "Updater-Fehler: Quelle und Ziel müssen im selben Verzeichnis liegen\n");
  EXPECT_FALSE(fs::exists(errorFile_));
  EXPECT_FALSE(fs::exists(copy_));
  EXPECT_THAT(readText(target), HasSubstr("'old'"));

  // The same folder, once relative to the working folder and once absolute: accepted.
  fs::copy_file(ORVN_UPDATER_PATH, copy_);
  fs::rename(dir_ / "Downloads" / "new", apps_ / ".new");
  result = runUpdater({"--target", "./orvn-launcher", "--source", (apps_ / "sub" / ".." / ".new").string(), "--", "x"},
                      apps_.string());
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(awaitStarts(record_, 1), (Starts{{"new", "x"}}));
  EXPECT_THAT(readText(target), HasSubstr("'new'"));
  EXPECT_TRUE(fs::exists(copy_)) << "without cleanup-self the copy stays";
}

TEST_F(UpdaterProgram, CommandLineProblems) {
  // A missing target ends after the self-deletion was arranged.
  auto result = runUpdater({"--source", (apps_ / "x").string(), "--error-file", errorFile_.string(), "--cleanup-self"});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.err, "Updater-Fehler: --target und --source sind erforderlich\n");
  EXPECT_FALSE(fs::exists(errorFile_));
  EXPECT_FALSE(fs::exists(copy_));

  // A line the flag parser rejects ends before that: the copy stays.
  fs::copy_file(ORVN_UPDATER_PATH, copy_);
  result = runUpdater({"--cleanup-self", "--wait-pid", "bald"});
  EXPECT_EQ(result.exitStatus, 2);
  EXPECT_THAT(result.err, StartsWith("invalid value \"bald\" for flag -wait-pid: parse error\nUsage of "));
  EXPECT_TRUE(fs::exists(copy_));

  result = runUpdater({"-help"});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_THAT(result.err, HasSubstr("vor dem Austausch auf diesen Prozess warten"));
}

// The updater stopped with SIGKILL by strace exactly at the Nth of each call that moves,
// flushes or removes something. Right after the kill the launcher bundle is there, whole,
// old or new; and the next updater run with a fresh download goes through.
TEST_F(UpdaterProgram, KilledAtAnyRenameOrFlushLeavesALauncherInPlace) {
  if (!testing_support::haveStrace()) GTEST_SKIP() << "strace is not installed (scripts/setup installs it)";
  const fs::path target = apps_ / "ORVN Launcher.app";
  const fs::path inner = target / "Contents" / "MacOS" / "orvn-launcher";
  const fs::path previous = apps_ / "ORVN Launcher.app.previous";
  auto bundle = [&](const fs::path& at, const std::string& tag) {
    writeFakeBundle(at, tag, record_);
    std::ofstream(at / "Contents" / "Info.plist") << tag;
  };
  auto wholeTag = [&]() -> std::string {
    const std::string plist = readText(target / "Contents" / "Info.plist");
    return readText(inner).find("'" + plist + "'") != std::string::npos ? plist : "torn";
  };
  auto updaterRun = [&](const fs::path& source, std::vector<std::string> prefix) {
    prefix.push_back(ORVN_UPDATER_PATH);
    auto args = handOver(target, source, testing_support::endedProcessId(), true);
    args.erase(std::find(args.begin(), args.end(), "--cleanup-self"));
    prefix.insert(prefix.end(), args.begin(), args.end());
    return testing_support::runProcess(
        {.argv = prefix, .env = {{"ASAN_OPTIONS", "detect_leaks=0"}}, .timeout = 60s});
  };

  auto fresh = [&] {
    fs::remove_all(apps_);
    fs::remove(record_);
    bundle(target, "old");
    bundle(apps_ / ".download-1", "new");
  };
  // Besides the moves: the locks, the start with its hand-over channel, and the wait for
  // the new launcher's word.
  static constexpr const char* kCalls[] = {"rename", "renameat", "renameat2", "fsync", "unlink", "unlinkat", "rmdir",
                                           "clone",  "clone3",   "flock",     "pipe2", "poll",   "ppoll",    "wait4"};
  // With the exchange the launcher is never missing. On a file system that refuses it
  // (every exchange fails with EINVAL), it may wait under ".previous" between two renames,
  // and the next updater run puts it back first, even one that then fails for want of a
  // new launcher.
  for (const auto& mode : testing_support::swapModes()) {
    SCOPED_TRACE(mode.name);
    fresh();
    const fs::path log = dir_ / "strace.log";
    ASSERT_EQ(updaterRun(apps_ / ".download-1", testing_support::straceRecord(log, kCalls, mode.extra)).exitStatus,
              0);
    ASSERT_EQ(wholeTag(), "new");
    auto counts = testing_support::straceCounts(log, kCalls);
    if (!mode.extra.empty()) counts.erase("renameat2");

    int points = 0, killed = 0, missing = 0, sawOld = 0, sawNew = 0;
    for (const auto& [call, count] : counts) {
      for (int n = 1; n <= count; ++n) {
        SCOPED_TRACE(call + " #" + std::to_string(n));
        fresh();
        auto cut = updaterRun(apps_ / ".download-1", testing_support::straceKillAt(call, n, mode.extra));
        ++points;
        if (cut.exitStatus != 0) ++killed;
        if (!fs::exists(target)) {
          ++missing;
          EXPECT_FALSE(mode.extra.empty()) << "the exchange left no launcher";
          (void)updaterRun(apps_ / ".download-missing", {});
        }
        const std::string tag = wholeTag();
        EXPECT_TRUE(tag == "old" || tag == "new") << tag;
        sawOld += tag == "old";
        sawNew += tag == "new";

        bundle(apps_ / ".download-2", "newer");
        auto next = updaterRun(apps_ / ".download-2", {});
        EXPECT_EQ(next.exitStatus, 0) << next.err;
        EXPECT_EQ(wholeTag(), "newer");
        EXPECT_FALSE(fs::exists(previous));
      }
    }
    std::cout << "updater, " << mode.name << ": kill points " << points << ", killed " << killed
              << ", launcher missing until the next run " << missing << ", old launcher " << sawOld
              << ", new launcher " << sawNew << "\n";
    for (const auto& [call, count] : counts) std::cout << "  " << call << ": " << count << "\n";
    EXPECT_GT(sawOld, 0);
    EXPECT_GT(sawNew, 0);
  }
}

}  // namespace
}  // namespace updater
