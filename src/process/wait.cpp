#include "process/wait.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <limits>
#include <thread>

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
    if (std::chrono::steady_clock::now() > deadline) {
      return base::Error(fmt::format("Launcher (PID {}) wurde nicht rechtzeitig beendet", pid));
    }
    std::this_thread::sleep_for(poll);
  }
}

}  // namespace process
