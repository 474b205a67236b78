/*
 * Tests the updater from its command line to a whole run, with real files in temporary folders and
 * launcher files written by writeFakeLauncher that record each start. The parsing and
 * restartCommand tests check pure functions. The startProcess tests check that released processes
 * leave no child behind and that exec failures come back as error text. The Swap fixture drives
 * replaceKeepingBackup on a target, a source and the ".previous" backup in one folder. The Run
 * fixture calls run with shortened Settings and checks which launcher is in place afterwards,
 * whether a backup remains, what the error file holds, and that the updater copy is deleted.
 */
#include "updater/updater.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/child_process.h"
#include "support/error_matchers.h"
#include "support/temp_dir.h"
#include "support/fake_launcher.h"

namespace updater {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing_support::FailedStartingWith;
using testing_support::FailedWith;
using testing_support::Succeeded;
using updater::fakes::awaitStarts;
using updater::fakes::readStarts;
using updater::fakes::readText;
using updater::fakes::writeFakeBundle;
using updater::fakes::writeFakeLauncher;
namespace fakes = updater::fakes;

using Starts = std::vector<std::vector<std::string>>;

TEST(ParseCommandLine, HandOverLineKeepsLauncherArgumentsAsTheyAre) {
  // After the first "--" come another "--" and a flag-like "--target=/evil"; all of them must
  // reach launcherArgs unchanged, so flag parsing stops at the first "--".
  const std::vector<std::string> args = {"--target", "/a/T.app",     "--source", "/a/.S",    "--wait-pid",
                                         "42",       "--error-file", "/c/e.txt", "--bundle", "--cleanup-self",
                                         "--",       "-cli",         "--",       "x y",      "--target=/evil"};
  auto parsed = parseCommandLine("orvn-updater", args);
  // The diagnostics are streamed on failure, so a rejected line shows why it was rejected.
  ASSERT_FALSE(parsed.exitStatus) << parsed.diagnostics;
  const Options& o = parsed.options;
  EXPECT_EQ(o.target, "/a/T.app");
  EXPECT_EQ(o.source, "/a/.S");
  EXPECT_EQ(o.waitPid, 42);
  EXPECT_EQ(o.errorFile, "/c/e.txt");
  EXPECT_TRUE(o.bundle);
  EXPECT_TRUE(o.cleanupSelf);
  EXPECT_THAT(o.launcherArgs, ElementsAre("-cli", "--", "x y", "--target=/evil"));

  // Without "--", the first argument that is no flag starts the launcher arguments.
  parsed = parseCommandLine("orvn-updater", std::vector<std::string>{"-target=t", "-source", "s", "play", "-x"});
  ASSERT_FALSE(parsed.exitStatus);
  // Flags that are not given keep Options' defaults: bundle false and waitPid 0.
  EXPECT_FALSE(parsed.options.bundle);
  EXPECT_EQ(parsed.options.waitPid, 0);
  EXPECT_THAT(parsed.options.launcherArgs, ElementsAre("play", "-x"));
}

TEST(ParseCommandLine, HelpAndMalformedLinesEndWithTheListing) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string firstLine;
  };
  // A help request ends with status 0 and every malformed line with 2; in both cases the
  // diagnostics start with one problem line and a newline, followed by the flag listing.
  const Case cases[] = {
      {{"-h"}, 0, "Usage of orvn-updater:"},
      {{"--help"}, 0, "Usage of orvn-updater:"},
      {{"--target", "t", "--unknown"}, 2, "flag provided but not defined: -unknown"},
      {{"--wait-pid", "abc"}, 2, "invalid value \"abc\" for flag -wait-pid: parse error"},
      {{"--bundle=vielleicht"}, 2, "invalid boolean value \"vielleicht\" for -bundle: parse error"},
      {{"--error-file"}, 2, "flag needs an argument: -error-file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    auto parsed = parseCommandLine("orvn-updater", c.args);
    ASSERT_EQ(parsed.exitStatus, c.status);
    EXPECT_THAT(parsed.diagnostics, StartsWith(c.firstLine + "\n"));
    // Each flag's help text is expected in every case, so the whole listing is printed, not just
    // the entry for the faulty flag.
    for (const char* help :
         {"zu ersetzender Launcher", "heruntergeladener neuer Launcher", "vor dem Austausch auf diesen Prozess warten",
          "vollständiges macOS-App-Bundle austauschen", "temporäre Helferkopie anschließend entfernen",
          "Fehler für den neu gestarteten Launcher speichern"}) {
      EXPECT_THAT(parsed.diagnostics, HasSubstr(help));
    }
  }
}

TEST(RestartCommand, DependsOnModeAndSystem) {
  const std::vector<std::string> args = {"-cli", "--x", "a b"};
  struct Case {
    bool bundle;
    std::string system;
    std::vector<std::string> argv;
    bool wait;
  };
  // Only a bundle on darwin goes through /usr/bin/open with -n and --args and is waited for. A
  // bundle on another system runs the executable inside Contents/MacOS directly, and a plain file
  // is run as it is on either system.
  const Case cases[] = {
      {true, "darwin", {"/usr/bin/open", "-n", "/A/L.app", "--args", "-cli", "--x", "a b"}, true},
      {true, "linux", {"/A/L.app/Contents/MacOS/orvn-launcher", "-cli", "--x", "a b"}, false},
      {false, "darwin", {"/A/L.app", "-cli", "--x", "a b"}, false},
      {false, "linux", {"/A/L.app", "-cli", "--x", "a b"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("bundle={} system={}", c.bundle, c.system));
    auto cmd = restartCommand("/A/L.app", c.bundle, c.system, args);
    EXPECT_EQ(cmd.argv, c.argv);
    EXPECT_EQ(cmd.waitForExit, c.wait);
  }
}

// No child of ours remains, not even a zombie: released processes belong to the system.
void expectNoChildren() {
  // errno is cleared first so that the ECHILD check reads what this waitpid set, not a value left
  // over from earlier calls.
  errno = 0;
  // waitpid(-1, WNOHANG) fails with ECHILD only when the process has no children at all, zombies
  // included.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(StartProcess, ReleasedProcessRunsOnItsOwnAndExecFailuresAreReported) {
  testing_support::TempDir dir;
  writeFakeLauncher(dir / "L", "L", dir / "record");
  // The empty third argument must stay a separate element, as the recorded start shows.
  EXPECT_THAT(startProcess({{(dir / "L").string(), "-a", ""}}), Succeeded());
  EXPECT_EQ(awaitStarts(dir / "record", 1), (Starts{{"L", "-a", ""}}));
  expectNoChildren();

  // With read and write permission only, exec fails with EACCES, and the error text must report it
  // instead of a silent child exit.
  writeFakeLauncher(dir / "N", "N", dir / "record", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_THAT(startProcess({{(dir / "N").string()}}),
              FailedWith(fmt::format("start {}: Permission denied", (dir / "N").string())));
  EXPECT_THAT(startProcess({{(dir / "missing").string()}}),
              FailedWith(fmt::format("start {}: No such file or directory", (dir / "missing").string())));
  // The refused and missing programs left no child behind either.
  expectNoChildren();
}

TEST(StartProcess, WaitedProcessMustEndWell) {
  // For waited commands, exit 0 succeeds, a non-zero status is reported with argv[0] and its
  // number, and a missing program fails at start.
  EXPECT_THAT(startProcess({{"/bin/true"}, true}), Succeeded());
  EXPECT_THAT(startProcess({{"/bin/sh", "-c", "exit 3"}, true}), FailedWith("/bin/sh: Exit-Status 3"));
  EXPECT_THAT(startProcess({{"/nonexistent/open"}, true}),
              FailedWith("start /nonexistent/open: No such file or directory"));
  expectNoChildren();
}

// Target, source and backup share the folder "apps", as run requires; each test starts with text
// files "old" and "new" and no backup.
class Swap : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "apps");
    std::ofstream(target_) << "old";
    std::ofstream(source_) << "new";
  }
  testing_support::TempDir dir_;
  const fs::path target_ = dir_ / "apps" / "orvn-launcher";
  const fs::path source_ = dir_ / "apps" / ".orvn-launcher-download-1";
  const fs::path backup_ = dir_ / "apps" / "orvn-launcher.previous";
};

TEST_F(Swap, MovesOldAsideReplacingAStaleBackup) {
  // A backup folder left from earlier is replaced by the old target file, so a stale backup of
  // another file type does not block the move.
  fs::create_directories(backup_ / "stale");
  EXPECT_THAT(replaceKeepingBackup(target_, source_, 1s, 10ms), Succeeded());
  EXPECT_EQ(readText(target_), "new");
  EXPECT_EQ(readText(backup_), "old");
  EXPECT_FALSE(fs::exists(source_));
}

TEST_F(Swap, MissingTargetTakesTheSourceAndKeepsTheOnlyOldLauncher) {
  // With no target there is nothing to move aside, so the existing backup stays as the only
  // earlier launcher.
  fs::remove(target_);
  std::ofstream(backup_) << "older";
  EXPECT_THAT(replaceKeepingBackup(target_, source_, 1s, 10ms), Succeeded());
  EXPECT_EQ(readText(target_), "new");
  EXPECT_EQ(readText(backup_), "older");
}

TEST_F(Swap, NewLauncherThatCannotMoveInLeavesTheOldOneInPlace) {
  // Without a source the exchange fails; the error names source and target, and afterwards the
  // target still holds "old" with no backup beside it.
  fs::remove(source_);
  EXPECT_THAT(replaceKeepingBackup(target_, source_, 1s, 10ms),
              FailedWith(fmt::format("neuen Launcher aktivieren: exchange {} {}: No such file or directory",
                                     source_.string(), target_.string())));
  EXPECT_EQ(readText(target_), "old");
  EXPECT_FALSE(fs::exists(backup_));
}

TEST_F(Swap, OldLauncherThatResistsGivesUpAfterTheLimit) {
  // A name that leaves no room for the backup suffix cannot be moved aside, whoever runs the test.
  const fs::path target = dir_ / "apps" / std::string(250, 'L');
  std::ofstream(target) << "old";
  const fs::path backup = target.string() + ".previous";
  // The rename keeps failing with ENAMETOOLONG until the 100 ms limit passes (retried every 10
  // ms), and both files stay where they were.
  EXPECT_THAT(replaceKeepingBackup(target, source_, 100ms, 10ms),
              FailedWith(fmt::format("alten Launcher ersetzen: rename {} {}: File name too long", source_.string(),
                                     backup.string())));
  EXPECT_EQ(readText(target), "old");
  EXPECT_EQ(readText(source_), "new");
}

// The whole run in this process, with real folders and stand-in launchers, for the outcomes
// that need short time limits.
class Run : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFakeLauncher(target_, "old", record_);
    writeFakeLauncher(source_, "new", record_);
    // self_ is the file given as Settings::self; because cleanupSelf is on, each run must delete
    // it.
    std::ofstream(self_) << "updater copy";
    // A launcher that has already ended, so that a failure restarts it.
    endedPid_ = testing_support::endedProcessId();
  }

  // waitPid names a process that has already ended, so the wait finishes at once. The two launcher
  // arguments must appear unchanged in every start.
  Options options() const {
    Options o;
    o.target = target_.string();
    o.source = source_.string();
    o.waitPid = endedPid_;
    o.errorFile = errorFile_.string();
    o.cleanupSelf = true;
    o.launcherArgs = {"--cli", "x"};
    return o;
  }
  Settings settings() const {
    // The limits are cut to milliseconds: the wait gives up after 300 ms polled every 10 ms, and a
    // resisting rename after 100 ms. The take-over limit keeps its default unless a test sets it.
    Settings s;
    s.waitLimit = 300ms;
    s.waitPoll = 10ms;
    s.replaceLimit = 100ms;
    s.retryInterval = 10ms;
    s.self = self_;
    return s;
  }
  // Every start a run makes, with what came of it, is recorded before the run returns.
  Settings recordingStarts() {
    Settings s = settings();
    // Each wrapper calls the real start function and records argv with the error text (empty on
    // success), so tests can compare every attempt in order.
    s.start = [this](const LaunchCommand& command) {
      base::Error err = startProcess(command);
      attempts_.emplace_back(command.argv, err.text());
      return err;
    };
    s.startNew = [this](const LaunchCommand& command) {
      auto started = startTakingOver(command);
      attempts_.emplace_back(command.argv, started ? "" : started.error().text());
      return started;
    };
    return s;
  }
  using Attempts = std::vector<std::pair<std::vector<std::string>, std::string>>;
  Attempts attempts_;

  testing_support::TempDir dir_;
  // This is not const because one test points the target at a much longer name.
  fs::path target_ = dir_ / "apps" / "orvn-launcher";
  const fs::path source_ = dir_ / "apps" / ".orvn-launcher-download-7";
  const fs::path record_ = dir_ / "record";
  const fs::path errorFile_ = dir_ / "launcher-update-error.txt";
  const fs::path self_ = dir_ / "orvn-updater-123";
  std::int64_t endedPid_ = 0;
};

TEST_F(Run, LauncherThatDoesNotEndChangesNothingAndStartsNothing) {
  Options o = options();
  // The test's own process never ends, so the 300 ms wait limit runs out before anything is moved
  // or started.
  o.waitPid = ::getpid();
  const std::string expected = fmt::format("Launcher (PID {}) wurde nicht rechtzeitig beendet", o.waitPid);
  EXPECT_THAT(run(o, recordingStarts()), FailedWith(expected));
  EXPECT_EQ(readText(errorFile_), expected);
  // The error file is created with owner read and write permission only.
  EXPECT_EQ(fs::status(errorFile_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_THAT(readText(target_), HasSubstr("'old'"));
  EXPECT_THAT(readText(source_), HasSubstr("'new'"));
  // Even this early failure deletes the updater copy.
  EXPECT_FALSE(fs::exists(self_));
  EXPECT_THAT(attempts_, IsEmpty());
  EXPECT_THAT(readStarts(record_), IsEmpty());
}

TEST_F(Run, OldLauncherThatCannotBeMovedAsideIsStartedAgain) {
  fs::remove(target_);
  target_ = dir_ / "apps" / std::string(250, 'L');
  writeFakeLauncher(target_, "old", record_);
  // An error file from an earlier run is overwritten.
  std::ofstream(errorFile_) << "an earlier error that was much longer";
  // The 250-character name leaves no room for ".previous", so the old launcher cannot be moved
  // aside. The new error replaces the longer earlier text completely, and the old launcher is
  // restarted with the launcher arguments.
  EXPECT_THAT(run(options(), settings()), FailedStartingWith("alten Launcher ersetzen: rename "));
  EXPECT_THAT(readText(errorFile_), StartsWith("alten Launcher ersetzen: rename "));
  EXPECT_THAT(readText(errorFile_), ::testing::EndsWith("File name too long"));
  EXPECT_EQ(awaitStarts(record_, 1), (Starts{{"old", "--cli", "x"}}));
  EXPECT_THAT(readText(source_), HasSubstr("'new'"));
  EXPECT_FALSE(fs::exists(self_));
}

TEST_F(Run, FailedStartWithoutWaitPidRollsBackAndStartsNothing) {
  // Without execute permission, the swapped-in source is refused at start with EACCES.
  fs::permissions(source_, fs::perms::owner_read | fs::perms::owner_write);
  Options o = options();
  // With waitPid 0, the failed start ends in a rollback only: the target holds the old launcher
  // again, the source the new one, and no backup remains.
  o.waitPid = 0;
  const std::string refused = fmt::format("start {}: Permission denied", target_.string());
  EXPECT_THAT(run(o, recordingStarts()), FailedWith("aktualisierten Launcher starten: " + refused));
  EXPECT_THAT(readText(target_), HasSubstr("'old'"));
  EXPECT_THAT(readText(source_), HasSubstr("'new'"));
  EXPECT_FALSE(fs::exists(target_.string() + ".previous"));
  // The refused start of the new launcher was the only one: the old one is not restarted.
  EXPECT_EQ(attempts_, (Attempts{{{target_.string(), "--cli", "x"}, refused}}));
  EXPECT_THAT(readStarts(record_), IsEmpty());
}

// Started is not enough: a new launcher that ends or hangs without taking over the window is
// replaced by the old one again, which starts with the error to show.
TEST_F(Run, NewLauncherThatDoesNotTakeOverIsRolledBack) {
  struct Case {
    fakes::Then then;
    std::string error;
  } cases[] = {
      {fakes::Then::fails,
       "aktualisierten Launcher starten: der neue Launcher hat sich beendet, ohne das Fenster zu "
       "übernehmen (exit status 1)"},
      {fakes::Then::hangs,
       "aktualisierten Launcher starten: der neue Launcher hat sich nicht innerhalb von 1 s gemeldet und wurde "
       "beendet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    fs::remove(record_);
    // The record is cleared for each case so that awaitStarts counts only this run's two starts:
    // the new launcher, then the old one.
    writeFakeLauncher(source_, "new", record_, fakes::kExecutable, c.then);
    Settings s = recordingStarts();
    // A 1 s take-over limit makes the hanging case give up after a second, which the error reports
    // as "1 s"; the stop limit bounds the time allowed to end its session.
    s.takeOverLimit = 1s;
    s.stopLimit = 1s;
    EXPECT_THAT(run(options(), s), FailedWith(c.error));
    EXPECT_EQ(readText(errorFile_), c.error);
    EXPECT_EQ(awaitStarts(record_, 2), (Starts{{"new", "--cli", "x"}, {"old", "--cli", "x"}}));
    EXPECT_THAT(readText(target_), HasSubstr("'old'"));
    EXPECT_THAT(readText(source_), HasSubstr("'new'"));
    EXPECT_FALSE(fs::exists(target_.string() + ".previous"));
    // awaitTakeOver has reaped the new launcher, which was the updater's child, so no zombie stays
    // behind.
    expectNoChildren();
  }
  // One that takes over is kept, and only then is the backup gone.
  fs::remove(record_);
  // Written without a Then, the new launcher takes over, so the run succeeds with a single start.
  writeFakeLauncher(source_, "new", record_);
  EXPECT_THAT(run(options(), settings()), Succeeded());
  EXPECT_EQ(readStarts(record_), (Starts{{"new", "--cli", "x"}}));
  EXPECT_THAT(readText(target_), HasSubstr("'new'"));
  EXPECT_FALSE(fs::exists(target_.string() + ".previous"));
}

TEST_F(Run, ChecksBeforeTheWaitWriteNoErrorFile) {
  struct Case {
    std::string target, source, message;
  };
  // Missing flags and a different folder are refused, and a source written as apps/sub/.. is
  // refused as well.
  const Case cases[] = {
      {"", source_.string(), "--target und --source sind erforderlich"},
      {target_.string(), "", "--target und --source sind erforderlich"},
      {target_.string(), (dir_ / "elsewhere" / "L").string(), "Quelle und Ziel müssen im selben Verzeichnis liegen"},
      {target_.string(), (dir_ / "apps" / "sub" / "..").string(),
       "Quelle und Ziel müssen im selben Verzeichnis liegen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " <- " + c.source);
    // self_ is written again each round because the previous run deleted it.
    std::ofstream(self_) << "updater copy";
    Options o = options();
    o.target = c.target;
    o.source = c.source;
    EXPECT_THAT(run(o, settings()), FailedWith(c.message));
    EXPECT_FALSE(fs::exists(errorFile_));
    EXPECT_FALSE(fs::exists(self_)) << "the updater copy deletes itself on every way out";
  }
  EXPECT_THAT(readText(target_), HasSubstr("'old'"));
  EXPECT_THAT(readStarts(record_), IsEmpty());
}

TEST_F(Run, BundleChecksRestartTheOldBundle) {
  const fs::path bundle = dir_ / "apps" / "ORVN Launcher.app";
  const fs::path newBundle = dir_ / "apps" / ".orvn-launcher-download-9";
  // The new bundle has Contents/MacOS but no launcher inside, so the check's stat fails before
  // anything moves. The old bundle is restarted with its executable intact, and the new folder
  // stays.
  writeFakeBundle(bundle, "old", record_);
  fs::create_directories(newBundle / "Contents" / "MacOS");
  const fs::path inner = newBundle / "Contents" / "MacOS" / "orvn-launcher";

  Options o = options();
  o.bundle = true;
  o.target = bundle.string();
  o.source = newBundle.string();
  EXPECT_THAT(run(o, settings()), FailedWith(fmt::format("stat {}: No such file or directory", inner.string())));
  EXPECT_EQ(readText(errorFile_), fmt::format("stat {}: No such file or directory", inner.string()));
  EXPECT_EQ(awaitStarts(record_, 1), (Starts{{"old", "--cli", "x"}}));
  EXPECT_TRUE(fs::exists(bundle / "Contents" / "MacOS" / "orvn-launcher"));
  EXPECT_TRUE(fs::is_directory(newBundle));

  // A target that is no bundle by name is refused before anything moves.
  o.target = target_.string();
  // Unlike the checks in ChecksBeforeTheWaitWriteNoErrorFile, this refusal is written to the error
  // file.
  EXPECT_THAT(run(o, settings()), FailedWith("Bundle-Ziel muss auf .app enden"));
  EXPECT_EQ(readText(errorFile_), "Bundle-Ziel muss auf .app enden");
  EXPECT_THAT(readText(target_), HasSubstr("'old'"));
}

}  // namespace
}  // namespace updater
