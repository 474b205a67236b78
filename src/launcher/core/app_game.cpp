// Starting the installed game and watching it until it ends.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "base/files.h"
#include "launcher/core/app.h"
#include "launcher/core/paths.h"
#include "process/wait.h"

namespace launcher {

base::Error App::makeConfigDir() const {
  return base::makeFolders(configDir());
}

base::Error App::LaunchClient() {
  std::string folder;
  bool lan = false;
  {
    // Reserved here, so that a second call, an operation or a settings change that
    // comes while the game is being started is refused as if it already ran.
    base::MutexLock lock(mu_);
    if (actionOrGameLocked()) return base::Error(kGameOrActionRunning);
    launching_ = true;
    folder = state_.InstallDir;
    lan = state_.NetworkMode == "lan";
  }
  auto game = startClientGame(folder, lan);
  base::MutexLock lock(mu_);
  launching_ = false;
  if (!game) return game.error();
  state_.GameRunning = true;
  state_.Error.clear();
  state_.Message = kGameRunningMessage;
  tasks_.go([this, pid = game->pid, fd = game->log.release(), logPath = game->logPath] {
    watchGame(pid, base::UniqueFd(fd), logPath);
  });
  return {};
}

base::Result<App::StartedGame> App::startClientGame(const std::string& folder, bool lan) const {
  auto program = findGameExecutable(folder, opts_.clientExecutable);
  if (!program) return base::fail(program.error());
  GameStart start{.program = *program, .args = gameArguments(args_, lan), .workDir = folder};

  if (auto err = makeConfigDir()) return base::fail(err);
  StartedGame game{.logPath = joinPath(configDir(), kClientLogName)};
  game.log = base::UniqueFd(::open(game.logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!game.log) return base::fail(base::pathError("open", game.logPath, errno));
  base::UniqueFd nullInput(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!nullInput) return base::fail(base::pathError("open", "/dev/null", errno));
  start.input = nullInput.get();
  start.output = game.log.get();

  auto pid = startGame(start);
  if (!pid) return base::fail(base::Error::wrap("Spiel starten", pid.error()));
  game.pid = *pid;
  return game;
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
