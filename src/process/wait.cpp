/*
 * Answers whether a process exists, waits for one to vanish, and reaps our children, all by
 * polling. running probes with the null signal, and Wait calls running until it says false or the
 * limit passes. waitChild alternates a non-blocking waitpid with a bounded sleep on a process
 * descriptor or on the context.
 */
#include "process/wait.h"

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>
#include <thread>

#include "base/files.h"

namespace process {
namespace {

base::Error invalidPid() {
  return base::Error("ungültige Prozess-ID");
}

}  // namespace

base::Result<bool> running(std::int64_t pid) {
  if (pid <= 0) return base::fail(invalidPid());
  // No process can carry an id beyond pid_t; narrowing would ask about another one.
  if (pid > std::numeric_limits<pid_t>::max()) return false;
  // Signal 0 checks existence and permission without delivering anything; EPERM still means the
  // process exists, only as someone else's.
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  if (errno == EPERM) return true;
  if (errno == ESRCH) return false;
  return base::fail(base::Error::fromErrno(errno, fmt::format("Prozess {} prüfen", pid)));
}

base::Error Wait(std::int64_t pid, std::chrono::steady_clock::duration limit,
                 std::chrono::steady_clock::duration poll) {
  if (pid <= 0) return invalidPid();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto alive = running(pid);
    if (!alive) return alive.error();
    if (!*alive) return {};
    // The deadline is checked only after a look, so a process gone by then still counts as ended.
    if (std::chrono::steady_clock::now() > deadline) {
      return base::Error(fmt::format("Launcher (PID {}) wurde nicht rechtzeitig beendet", pid));
    }
    std::this_thread::sleep_for(poll);
  }
}

base::Result<int> waitChild(const base::Context& ctx, pid_t pid, std::chrono::milliseconds slice) {
  // A process descriptor wakes us the moment the child ends; kernels without one are
  // asked again every slice.
  base::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return status;
    if (got < 0 && errno != EINTR) return base::fail(base::Error::fromErrno(errno));
    // The context is checked after waitpid, so a child that has already ended is reaped and
    // returned even when the context is done.
    if (auto err = ctx.err()) return base::fail(err);
    if (pidfd) {
      // Whether the descriptor turned readable or the slice ran out, the loop goes back to
      // waitpid; slice bounds how late a cancellation is noticed.
      pollfd p{.fd = pidfd.get(), .events = POLLIN, .revents = 0};
      ::poll(&p, 1, static_cast<int>(slice.count()));
    } else {
      ctx.waitFor(slice);
    }
  }
}

std::string exitText(int status) {
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status) == 0 ? std::string() : fmt::format("exit status {}", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    const char* name = ::sigdescr_np(WTERMSIG(status));
    std::string text = name != nullptr ? name : fmt::format("signal {}", WTERMSIG(status));
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return "signal: " + text;
  }
  // A status that is neither an exit nor a signal, such as a stopped child's, keeps its raw
  // number.
  return fmt::format("wait status {}", status);
}

}  // namespace process
