#include "launcher/core/bundle_check.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/files.h"

extern char** environ;

namespace launcher {
namespace {

// A verifier explains a refusal in a few lines; more is noise that must not flood the page.
constexpr std::size_t kOutputLimit = 64 * 1024;

base::Error refused(const std::string& output, const base::Error& why) {
  return base::Error::withCause(fmt::format("App-Signatur ungültig: {}: {}", output, why.text()), why);
}

}  // namespace

base::Error verifyBundle(const std::vector<std::string>& verifier, const std::string& bundle) {
  if (verifier.empty()) return {};
  std::vector<std::string> argvStrings = verifier;
  argvStrings.push_back(bundle);
  std::vector<char*> argv;
  for (auto& s : argvStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return refused("", base::Error::fromErrno(errno, "pipe"));
  base::UniqueFd readEnd(fds[0]);
  base::UniqueFd writeEnd(fds[1]);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDERR_FILENO);
  pid_t pid = 0;
  // Found through the program search path, as the system's own tool is.
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  writeEnd = base::UniqueFd();
  if (rc != 0) return refused("", base::pathError("start", verifier.front(), rc));

  std::string output;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (output.size() < kOutputLimit) output.append(buf, std::min<std::size_t>(n, kOutputLimit - output.size()));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  const std::string why = WIFEXITED(status) ? fmt::format("exit status {}", WEXITSTATUS(status))
                                            : fmt::format("signal {}", WTERMSIG(status));
  return refused(output, base::Error(why));
}

}  // namespace launcher
