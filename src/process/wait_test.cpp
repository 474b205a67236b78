#include "process/wait.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/child_process.h"
#include "support/error_matchers.h"

namespace process {
namespace {

using namespace std::chrono_literals;
using testing_support::BlockedChild;
using testing_support::FailedWith;
using testing_support::Succeeded;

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
  const pid_t pid = child.pid();  // before the other thread may reap it and clear the id
  std::atomic<bool> released = false;
  std::thread ender([&] {
    std::this_thread::sleep_for(200ms);
    released = true;
    child.releaseAndReap();
  });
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
