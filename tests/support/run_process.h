// Runs a real program for process-level tests: arguments, environment, standard input,
// captured output and exit status, bounded by a time limit after which it is killed.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Declared here so environmentWith can read this process's whole environment.
extern char** environ;

namespace testing_support {

struct RunSpec {
  std::vector<std::string> argv;  // argv[0] is the program path
  // Variables to set (a value) or remove (std::nullopt) on top of this process's environment.
  std::map<std::string, std::optional<std::string>> env;
  std::string stdinData;
  std::string workDir;
  std::chrono::milliseconds timeout{60000};
};

struct RunResult {
  int exitStatus = -1;  // -1 when killed by a signal or the time limit
  bool timedOut = false;
  std::string out, err;
};

// This process's environment with `changes` applied, as NAME=value entries.
inline std::vector<std::string> environmentWith(const std::map<std::string, std::optional<std::string>>& changes) {
  // A map keeps one value per name in sorted order, and entries without '=' are dropped.
  std::map<std::string, std::string> envMap;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) envMap[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Changes are applied after the inherited entries, so a value replaces an inherited one and
  // nullopt removes it.
  for (const auto& [k, v] : changes) {
    if (v) envMap[k] = *v; else envMap.erase(k);
  }
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : envMap) envStrings.push_back(k + "=" + v);
  return envStrings;
}

inline RunResult runProcess(const RunSpec& run) {
  std::vector<std::string> envStrings = environmentWith(run.env);
  std::vector<char*> envp, argv;
  // These pointers point into envStrings and args, which must stay unchanged until posix_spawn
  // returns.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = run.argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  int in[2], out[2], err[2];
  // The pipe ends are close-on-exec, but dup2 onto 0, 1 and 2 clears that flag for the child's
  // copies only; on failure a default RunResult with exitStatus -1 comes back.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  if (!run.workDir.empty()) posix_spawn_file_actions_addchdir_np(&fa, run.workDir.c_str());
  pid_t pid = -1;
  // argv[0] is used as a path with no PATH search, so run.argv must not be empty.
  int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  // The parent closes the child's ends next, so its reads see end of file once the child and its
  // descendants close theirs.
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  RunResult result;
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    result.err = std::string("spawn failed: ") + std::strerror(rc);
    return result;
  }
  // Feed standard input while draining both outputs, so no pipe fills up.
  std::string_view pending = run.stdinData;
  int inFd = in[1];
  // Empty input is closed at once, so the child reads end of file; otherwise the pipe is
  // non-blocking, so a full pipe cannot stall the loop.
  if (pending.empty()) ::close(inFd), inFd = -1;
  else ::fcntl(inFd, F_SETFL, O_NONBLOCK);
  ::signal(SIGPIPE, SIG_IGN);
  const auto deadline = std::chrono::steady_clock::now() + run.timeout;
  // The loop ends only when both outputs reach end of file, whether or not input is finished.
  int openOut = 2;
  bool outOpen = true, errOpen = true;
  while (openOut > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // After SIGKILL, the waitpid below reaps the child, and exitStatus stays -1.
    if (left.count() <= 0) {
      result.timedOut = true;
      ::kill(pid, SIGKILL);
      break;
    }
    // A descriptor of -1 makes poll ignore that entry.
    pollfd fds[3] = {{outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}, {inFd, POLLOUT, 0}};
    // The 200 ms cap makes the loop recheck the deadline even when nothing happens; a failed poll
    // is simply retried.
    if (::poll(fds, 3, static_cast<int>(std::min<long>(left.count(), 200))) < 0) continue;
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR are included so the read can report end of file.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        (i == 0 ? outOpen : errOpen) = false;
        --openOut;
      }
    }
    if (inFd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::write(inFd, pending.data(), pending.size());
      if (n > 0) pending.remove_prefix(static_cast<size_t>(n));
      // SIGPIPE is ignored, so a child that stops reading makes write fail instead; the rest of
      // the input is dropped.
      if (n < 0 || pending.empty()) ::close(inFd), inFd = -1;
    }
  }
  if (inFd >= 0) ::close(inFd);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // For example, exit(3) gives 3, while a signal or a timeout leaves -1.
  if (!result.timedOut && WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  return result;
}

}  // namespace testing_support
