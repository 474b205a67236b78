/*
 * Checks launch in both modes against real programs: working folder, redirected and null streams,
 * PATH search, sessions, handed-on descriptors and added variables. It also checks that failures
 * to start read alike in either mode and leave no child behind, and that a released process is
 * never ours to reap. waitChild's cancellation and exitText's wording are tested last.
 */
#include "process/launch.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/files.h"
#include "process/wait.h"
#include "support/error_matchers.h"
#include "support/temp_dir.h"

namespace process {
namespace {

namespace fs = std::filesystem;
using testing_support::FailedWith;

// Both ends are close-on-exec, so a started process gets one only through Stream::to or
// fdsToRemap.
struct Pipe {
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2";
    read = base::UniqueFd(fds[0]);
    write = base::UniqueFd(fds[1]);
  }
  // Everything written until every writer has gone.
  std::string drain() {
    // Blocks until end of file, so our own write end must be closed first or this never returns.
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(read.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
  base::UniqueFd read, write;
};

const char* modeName(Mode mode) {
  return mode == Mode::child ? "child" : "released";
}

// Starts `argv` with its standard output (and error, unless `options` leads it elsewhere)
// into a pipe, and returns what it wrote once it has ended; a child is reaped.
std::string outputOf(const std::vector<std::string>& argv, LaunchOptions options) {
  Pipe out;
  options.output = Stream::to(out.write.get());
  if (options.error.kind == Stream::Kind::inherit) options.error = Stream::to(out.write.get());
  auto pid = launch(argv, options);
  // Dropping our write end means end of file comes once the process has closed its copies too; in
  // released mode that is the only sign it has finished.
  out.write = base::UniqueFd();
  if (!pid) return "failed: " + pid.error().text();
  std::string text = out.drain();
  if (options.mode == Mode::child) {
    auto status = waitChild(base::Context::background(), *pid);
    if (!status || *status != 0) ADD_FAILURE() << "child did not end well";
  }
  return text;
}

TEST(Launch, WorkingFolderStreamsAndSession) {
  testing_support::TempDir dir;
  ASSERT_THAT(base::writeFile(dir / "in", "eingabe\n"), testing_support::Succeeded());
  const std::string ownSession = std::to_string(::getsid(0)) + "\n";
  // Field 6 of the stat line is the session; the process name "(sh)" holds no blank.
  const std::string sessionOfShell = "read -r _ _ _ _ _ sid _ < /proc/$$/stat; echo $sid";
  for (Mode mode : {Mode::child, Mode::released}) {
    SCOPED_TRACE(modeName(mode));
    // Opened anew for each mode: the process's copy shares the file offset with ours, so after the
    // first cat a reused descriptor would stand at end of file.
    base::UniqueFd in(::open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(in);
    // pwd shows the working folder and cat the input; the error line arrives in the same pipe
    // because outputOf led standard error there.
    EXPECT_EQ(outputOf({"/bin/sh", "-c", "pwd; cat; echo fehler >&2"},
                       {.workDir = dir.path().string(), .input = Stream::to(in.get()), .mode = mode}),
              dir.path().string() + "\neingabe\nfehler\n");
    EXPECT_EQ(outputOf({"/bin/sh", "-c", "readlink /proc/self/fd/0 /proc/self/fd/2"},
                       {.input = Stream::null(), .error = Stream::null(), .mode = mode}),
              "/dev/null\n/dev/null\n");
    EXPECT_EQ(outputOf({"sh", "-c", "echo gefunden"}, {.searchPath = true, .mode = mode}), "gefunden\n");

    const std::string session = outputOf({"/bin/sh", "-c", sessionOfShell}, {.newSession = true, .mode = mode});
    EXPECT_THAT(session, testing::MatchesRegex("[0-9]+\n"));
    EXPECT_NE(session, ownSession);
    EXPECT_EQ(outputOf({"/bin/sh", "-c", sessionOfShell}, {.mode = mode}), ownSession);
  }
}

// A descriptor handed on arrives under its number while our other close-on-exec ones stay
// ours; added variables reach the process beside ours, replacing ours of the same name.
TEST(Launch, HandsOnDescriptorsAndEnvironment) {
  ::setenv("ORVN_LAUNCH_TEST_KEEP", "ours", 1);
  ::setenv("ORVN_LAUNCH_TEST_SET", "ours", 1);
  for (Mode mode : {Mode::child, Mode::released}) {
    SCOPED_TRACE(modeName(mode));
    Pipe channel, other;
    // other.write is close-on-exec and not remapped, so ls finds no such number and the script
    // prints "zu", while "kanal" goes out on 3 into channel.
    const std::string script =
        "echo \"$ORVN_LAUNCH_TEST_KEEP $ORVN_LAUNCH_TEST_SET\"; echo kanal >&3; "
        "ls /proc/self/fd/" +
        std::to_string(other.write.get()) + " 2>/dev/null || echo zu";
    auto out = outputOf(
        {"/bin/sh", "-c", script},
        {.mode = mode, .fdsToRemap = {{channel.write.get(), 3}}, .environment = {{"ORVN_LAUNCH_TEST_SET", "neu"}}});
    EXPECT_EQ(out, "ours neu\nzu\n");
    // Once the process has ended, ours is the last write end left, so closing it lets drain see
    // end of file.
    channel.write = base::UniqueFd();
    EXPECT_EQ(channel.drain(), "kanal\n");
  }
  ::unsetenv("ORVN_LAUNCH_TEST_KEEP");
  ::unsetenv("ORVN_LAUNCH_TEST_SET");
  // Target 1 lies outside 3 to 9 and is refused with EBADF before anything starts.
  EXPECT_THAT(launch({"/bin/true"}, {.fdsToRemap = {{0, 1}}}).error(),
              FailedWith("start /bin/true: Bad file descriptor"));
}

TEST(Launch, FailuresToStartAreReportedInEitherMode) {
  testing_support::TempDir dir;
  // Mode 0644 has no execute bit, so exec fails with "Permission denied".
  ASSERT_THAT(base::writeFile(dir / "plain", "#!/bin/sh\n", 0644), testing_support::Succeeded());
  const std::string missing = (dir / "missing").string(), plain = (dir / "plain").string();
  // Plain members rather than a LaunchOptions per case: GCC 12 at -O3 takes the
  // aggregate's defaulted strings in an array for uninitialised.
  struct Case {
    std::vector<std::string> argv;
    std::string workDir;
    bool searchPath;
    std::string error;
  } cases[] = {
      {{missing}, "", false, fmt::format("start {}: No such file or directory", missing)},
      {{plain}, "", false, fmt::format("start {}: Permission denied", plain)},
      // A bare name is no path search unless asked for.
      {{"sh", "-c", "true"}, "", false, "start sh: No such file or directory"},
      {{"orvn-no-such-program"}, "", true, "start orvn-no-such-program: No such file or directory"},
      {{"/bin/true"}, (dir / "gone").string(), false, "start /bin/true: No such file or directory"},
      {{}, "", false, "kein Programm zum Starten"},
  };
  // In released mode, exec and chdir failures happen in a forked process yet come back with the
  // same text. A bare name without searchPath is tried as a path in our folder.
  for (Mode mode : {Mode::child, Mode::released}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} {}", modeName(mode), c.error));
      auto pid = launch(c.argv, {.workDir = c.workDir, .searchPath = c.searchPath, .mode = mode});
      ASSERT_FALSE(pid) << "started";
      EXPECT_THAT(pid.error(), FailedWith(c.error));
    }
  }
  // After every case of both modes nothing is left to reap, not even the intermediate process of a
  // released start.
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a failed start leaves no child behind";
  EXPECT_EQ(errno, ECHILD);
}

TEST(Launch, ReleasedProcessIsNeverOurChild) {
  Pipe input, output;
  // $$ is the shell's own id, so the first line proves the returned pid is the program itself;
  // read keeps it running until its input closes.
  auto pid =
      launch({"/bin/sh", "-c", "echo $$; read line"},
             {.input = Stream::to(input.read.get()), .output = Stream::to(output.write.get()), .mode = Mode::released});
  ASSERT_TRUE(pid) << pid.error().text();
  input.read = base::UniqueFd();
  output.write = base::UniqueFd();
  char line[32] = {};
  ASSERT_GT(::read(output.read.get(), line, sizeof line - 1), 0);
  EXPECT_EQ(std::to_string(*pid) + "\n", line);
  // Running, yet nothing for us to reap: it belongs to the system and outlives us.
  EXPECT_EQ(::kill(*pid, 0), 0);
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  input.write = base::UniqueFd();
  EXPECT_EQ(output.drain(), "") << "ends once its input closes";
}

TEST(WaitChild, ReturnsTheStatusOrGivesUpWithTheContext) {
  Pipe input;
  // The child blocks in read until input.write closes, so it is surely running while the cancelled
  // context is tried.
  auto pid = launch({"/bin/sh", "-c", "read line; exit 3"}, {.input = Stream::to(input.read.get())});
  ASSERT_TRUE(pid) << pid.error().text();
  input.read = base::UniqueFd();

  auto [ctx, cancel] = base::withCancel(base::Context::background());
  // Even when already cancelled, waitChild asks waitpid once, finds the child running and returns
  // the context's error.
  cancel();
  auto given = waitChild(ctx, *pid);
  ASSERT_FALSE(given);
  EXPECT_TRUE(base::isCancelled(given.error()));
  EXPECT_EQ(::kill(*pid, 0), 0) << "still running, not signalled";

  input.write = base::UniqueFd();
  auto status = waitChild(base::Context::background(), *pid);
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(exitText(*status), "exit status 3");
  EXPECT_THAT(waitChild(base::Context::background(), *pid).error(), FailedWith("No child processes"));
}

TEST(ExitText, NamesHowAProcessEnded) {
  // Statuses use the Linux wait encoding. An exit code sits in bits 8 to 15, and a signal in the
  // low seven bits, with 0x80 marking a core dump. 0x7f in the low byte marks a stopped process,
  // which neither exited nor was signalled and so keeps its number.
  struct Case {
    int status;
    std::string text;
  } cases[] = {
      {0, ""},
      {3 << 8, "exit status 3"},
      {255 << 8, "exit status 255"},
      {SIGKILL, "signal: killed"},
      {SIGSEGV, "signal: segmentation fault"},
      {SIGTERM | 0x80, "signal: terminated"},  // with a core dump
      {(SIGSTOP << 8) | 0x7f, fmt::format("wait status {}", (SIGSTOP << 8) | 0x7f)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(exitText(c.status), c.text);
  }
}

}  // namespace
}  // namespace process
