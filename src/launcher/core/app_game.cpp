// Starting the installed game and watching it until it ends.
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

#include <fmt/format.h>

#include "launcher/core/app.h"
#include "launcher/core/paths.h"
#include "update/archive.h"

namespace launcher {
namespace {

// How often the watcher looks whether the App is going away while the game runs.
constexpr int kWatchSliceMs = 100;

// "exit status 3", "signal: killed": how a process ended, in the words players and
// support know from other tools. Empty for a clean exit.
std::string endText(int status) {
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status) == 0 ? std::string() : fmt::format("exit status {}", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    const char* name = ::sigdescr_np(WTERMSIG(status));
    std::string text = name != nullptr ? name : fmt::format("signal {}", WTERMSIG(status));
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return "signal: " + text;
  }
  return fmt::format("wait status {}", status);
}

// Waits until the process has ended or `ctx` ends; the exit status, or nothing when
// the wait was given up (the process then runs on, unreaped by us).
std::optional<int> waitForGame(pid_t pid, const base::Context& ctx) {
  // A process descriptor wakes us the moment the game ends; kernels without one are
  // asked again every slice.
  base::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return status;
    if (got < 0 && errno != EINTR) return std::nullopt;  // not our child any more
    if (ctx.done()) return std::nullopt;
    if (pidfd) {
      pollfd p{.fd = pidfd.get(), .events = POLLIN};
      ::poll(&p, 1, kWatchSliceMs);
    } else {
      ctx.waitFor(std::chrono::milliseconds(kWatchSliceMs));
    }
  }
}

}  // namespace

base::Error App::makeConfigDir() const {
  return update::makeFolders(configDir());
}

base::Error App::LaunchClient() {
  // Held for the whole preparation and start, so two quick calls cannot start two games.
  base::MutexLock lock(mu_);
  if (state_.Busy != OperationKind::None || state_.GameRunning) return base::Error(kGameOrActionRunning);
  auto program = localExecutableLocked();
  if (!program) return program.error();
  GameStart start{
      .program = *program, .args = gameArguments(args_, state_.NetworkMode == "lan"), .workDir = state_.InstallDir};

  if (auto err = makeConfigDir()) return err;
  const std::string logPath = joinPath(configDir(), kClientLogName);
  base::UniqueFd log(::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!log) return base::pathError("open", logPath, errno);
  base::UniqueFd nullInput(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!nullInput) return base::pathError("open", "/dev/null", errno);
  start.input = nullInput.get();
  start.output = log.get();

  auto pid = startGame(start);
  if (!pid) return base::Error::wrap("Spiel starten", pid.error());
  state_.GameRunning = true;
  state_.Error.clear();
  state_.Message = kGameRunningMessage;
  tasks_.go([this, pid = *pid, fd = log.release(), logPath] { watchGame(pid, base::UniqueFd(fd), logPath); });
  return {};
}

void App::watchGame(pid_t pid, base::UniqueFd log, std::string logPath) {
  // The game is the player's, not the App's: when the App goes away first the
  // watcher gives up waiting, and the game is never signalled.
  const auto status = waitForGame(pid, lifetime_);
  log = base::UniqueFd();
  if (lifetime_.done()) return;

  base::MutexLock lock(mu_);
  state_.GameRunning = false;
  state_.Message = kGameEndedMessage;
  const std::string ended = status ? endText(*status) : std::string("Spielprozess nicht mehr auffindbar");
  if (!ended.empty())
    state_.Error = fmt::format("Orvane wurde mit einem Fehler beendet: {}. Details: {}", ended, logPath);
}

}  // namespace launcher
