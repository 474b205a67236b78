// Starting the installed game and watching it until it ends.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "launcher/core/app.h"
#include "launcher/core/paths.h"
#include "process/wait.h"
#include "update/archive.h"

namespace launcher {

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
  const auto status = process::waitChild(lifetime_, pid);
  log = base::UniqueFd();
  if (lifetime_.done()) return;

  base::MutexLock lock(mu_);
  state_.GameRunning = false;
  state_.Message = kGameEndedMessage;
  const std::string ended = status ? process::exitText(*status) : std::string("Spielprozess nicht mehr auffindbar");
  if (!ended.empty()) {
    state_.Error = fmt::format("Orvane wurde mit einem Fehler beendet: {}. Details: {}", ended, logPath);
  }
}

}  // namespace launcher
