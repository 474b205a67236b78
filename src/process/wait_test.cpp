#include "process/wait.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/error_matchers.h"

extern char** environ;

namespace process {
namespace {

using namespace std::chrono_literals;
using testing_support::FailedWith;
using testing_support::Succeeded;

// A child that runs until `release` closes its input. The test is its parent and
// reaps it, so that it really disappears instead of lingering as a zombie.
class BlockedChild {
 public:
  BlockedChild() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    const char* argv[] = {"sh", "-c", "read line", nullptr};
    if (posix_spawn(&pid_, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
      ADD_FAILURE() << "posix_spawn";
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    writeEnd_ = fds[1];
  }
  ~BlockedChild() { releaseAndReap(); }

  pid_t pid() const { return pid_; }
  void releaseAndReap() {
    if (writeEnd_ >= 0) ::close(writeEnd_);
    writeEnd_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int writeEnd_ = -1;
};

TEST(Running, TellsLiveFromGone) {
  EXPECT_EQ(running(::getpid()), true);

  BlockedChild child;
  const pid_t pid = child.pid();
  EXPECT_EQ(running(pid), true);
  child.releaseAndReap();
  EXPECT_EQ(running(pid), false);

  // Beyond the range of process ids: no such process, never a narrowed other id.
  EXPECT_EQ(running(std::int64_t{1} << 40), false);
}

TEST(Running, ProcessOfAnotherUserCountsAsRunning) {
  if (::geteuid() != 0) {
    // Without privileges, the first process belongs to someone else.
    if (::kill(1, 0) == 0 || errno != EPERM) GTEST_SKIP() << "no process of another user to ask about";
    EXPECT_EQ(running(1), true);
    return;
  }
  // As root: ask from a child without privileges about this (root's) process.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    if (::kill(parent, 0) == 0 || errno != EPERM) ::_exit(4);
    auto alive = running(parent);
    ::_exit(alive && *alive ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: could not drop privileges, 4: signal not refused, 1: not running";
}

TEST(Wait, RefusesIdsThatNameNoSingleProcess) {
  for (std::int64_t pid : {0, -1, -4242}) {
    SCOPED_TRACE(pid);
    EXPECT_THAT(Wait(pid, 1s), FailedWith("ungültige Prozess-ID"));
    EXPECT_THAT(running(pid).error(), FailedWith("ungültige Prozess-ID"));
  }
}

TEST(Wait, ReturnsOnceTheProcessHasEnded) {
  BlockedChild child;
  std::atomic<bool> released = false;
  std::thread ender([&] {
    std::this_thread::sleep_for(200ms);
    released = true;
    child.releaseAndReap();
  });
  const pid_t pid = child.pid();
  EXPECT_THAT(Wait(pid, 10s, 5ms), Succeeded());
  EXPECT_TRUE(released) << "returned while the process still ran";
  ender.join();
}

TEST(Wait, GivesUpAfterTheLimit) {
  const auto pid = ::getpid();
  EXPECT_THAT(Wait(pid, 150ms, 20ms),
              FailedWith(fmt::format("Launcher (PID {}) wurde nicht rechtzeitig beendet", pid)));
}

}  // namespace
}  // namespace process
