// Real processes whose end a test controls, for code that waits for other processes.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

extern char** environ;

namespace testing_support {

// A child that runs until `releaseAndReap` closes its input. The test is its parent and reaps
// it, so that it really disappears instead of lingering as a zombie.
class BlockedChild {
 public:
  BlockedChild() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    const char* argv[] = {"sh", "-c", "read line", nullptr};
    if (::posix_spawn(&pid_, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
      ADD_FAILURE() << "posix_spawn";
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    writeEnd_ = fds[1];
  }
  ~BlockedChild() { releaseAndReap(); }
  BlockedChild(const BlockedChild&) = delete;
  BlockedChild& operator=(const BlockedChild&) = delete;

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

// The id of a process that has already ended and been reaped: a real id that no process
// carries any more.
inline pid_t endedProcessId() {
  pid_t pid = -1;
  const char* argv[] = {"true", nullptr};
  if (::posix_spawn(&pid, "/bin/true", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    ADD_FAILURE() << "posix_spawn";
    return -1;
  }
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// Runs `body` in a forked child that then ends with status 0, and returns the child's wait
// status. Call it while the test runs on one thread only.
template <class F>
int inChild(F body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

}  // namespace testing_support
