// Running a check as an unprivileged user, for tests about missing permissions under root.
#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"

namespace testing_support {

inline constexpr uid_t kUnprivilegedId = 65534;

// Runs `check` in a forked child as uid and gid 65534 and returns its error text ("" for
// success); nullopt when privileges cannot be dropped here. Call it while the test runs
// on one thread only.
inline std::optional<std::string> asUnprivileged(const std::function<base::Error()>& check) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(kUnprivilegedId) != 0 || ::setuid(kUnprivilegedId) != 0)) {
      ::_exit(3);
    }
    if (::geteuid() == 0) ::_exit(3);
    auto err = check();
    std::string text = err ? err.text() : "";
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

}  // namespace testing_support
