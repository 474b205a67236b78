#include "updater/updater.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "base/app_folder.h"
#include "base/exchange.h"
#include "base/files.h"
#include "base/flags.h"
#include "base/paths.h"
#include "base/swap.h"
#include "process/hand_over.h"
#include "process/launch.h"

namespace updater {

const std::string_view kSystemName = ORVN_SYSTEM_NAME;

namespace {

fs::path innerExecutable(const fs::path& bundle) {
  return bundle / base::app_folder::kLauncherExecutable;
}

base::Error renamePath(const fs::path& from, const fs::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return base::app_folder::renameError(from, to, errno);
  return {};
}

// Absolute against the working folder, then cleaned lexically: "." and ".." resolved, no
// trailing separator, so that the folder comparison sees one spelling per folder.
base::Result<fs::path> absoluteClean(const std::string& path) {
  auto abs = base::absolutePath(path);
  if (!abs) return base::fail(base::Error::fromCode(abs.error().code(), "Arbeitsverzeichnis ermitteln"));
  return fs::path(*abs);
}

base::Error runAndWait(const LaunchCommand& command) {
  const std::string& program = command.argv.front();
  auto pid = process::launch(command.argv);
  if (!pid) return pid.error();
  auto status = process::waitChild(base::Context::background(), *pid);
  if (!status) return base::Error::wrap(fmt::format("auf {} warten", program), status.error());
  if (*status == 0) return {};
  if (WIFSIGNALED(*status)) {
    return base::Error(fmt::format("{}: durch Signal {} beendet", program, WTERMSIG(*status)));
  }
  return base::Error(fmt::format("{}: Exit-Status {}", program, WEXITSTATUS(*status)));
}

// The folder's entries must be on disk before anything relies on the renames.
base::Error flushFolder(const fs::path& target) {
  return base::syncPath(target.parent_path());
}

constexpr const base::SwapWording& kLauncherSwap = base::app_folder::kSwapWording;

// A run killed between the two renames of a file system without exchange left the old
// launcher only under the backup name: it goes back before anything else happens.
base::Error restoreMissingTarget(const fs::path& target) {
  return base::restoreFromBackup(target, kLauncherSwap);
}

// Puts the old launcher back after the new one failed to start, and the new one back at the
// source path. Where the file system can, the old one returns in one exchange, so the
// target never goes missing.
base::Error rollBack(const fs::path& target, const fs::path& source, const base::Error& startErr) {
  const fs::path backup = base::backupPath(target);
  auto fail = [&](const base::Error& restoreErr) {
    return base::Error::withCause(fmt::format("Neustart fehlgeschlagen ({}), Wiederherstellung fehlgeschlagen: {}",
                                              startErr.text(), restoreErr.text()),
                                  restoreErr);
  };
  // Reported beside the start error: the old launcher is back, the new one is not where it was.
  auto notReturned = [&](const base::Error& moveErr) {
    return base::Error::withCause(fmt::format("aktualisierten Launcher starten: {}; neuen Launcher zurücklegen: {}",
                                              startErr.text(), moveErr.text()),
                                  startErr);
  };
  auto exchanged = base::exchangePaths(backup, target);
  if (!exchanged) {
    auto moved = renamePath(backup, source);
    (void)flushFolder(target);
    if (moved) return notReturned(moved);
    return base::Error::wrap("aktualisierten Launcher starten", startErr);
  }
  if (!base::exchangeUnsupported(exchanged)) {
    // Nothing moved: the new launcher stays at the target and is started once more.
    return notReturned(exchanged);
  }
  if (auto moveErr = renamePath(target, source)) return notReturned(moveErr);
  if (auto restoreErr = renamePath(backup, target)) return fail(restoreErr);
  (void)flushFolder(target);
  return base::Error::wrap("aktualisierten Launcher starten", startErr);
}

// Takes flock on each of `paths` that exists, retrying while another holds it for a moment
// (a launcher looking whether we are at work). The lock sits on the folder or file itself,
// so it moves with it through the renames and leaves nothing behind.
base::Result<std::vector<base::UniqueFd>> lockPaths(const std::vector<fs::path>& paths, Duration limit) {
  std::vector<base::UniqueFd> held;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (const fs::path& path : paths) {
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    // Nothing there, nothing we may read, or a link (moved as the link): nothing to hold,
    // and the swap may still go.
    if (!fd && (errno == ENOENT || errno == EACCES || errno == ELOOP)) continue;
    if (!fd) return base::fail(base::Error::wrap("Launcher sperren", base::pathError("open", path, errno)));
    for (;;) {
      auto locked = base::tryFlock(fd.get(), LOCK_EX, path);
      if (!locked) return base::fail(base::Error::wrap("Launcher sperren", locked.error()));
      if (*locked) break;
      if (std::chrono::steady_clock::now() > deadline) {
        return base::fail(base::Error(fmt::format("{} wird von einer anderen Aktualisierung benutzt", path.string())));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    held.push_back(std::move(fd));
  }
  return held;
}

// Ends the launcher's whole session (it leads it): first asked, then forced.
void stopSession(pid_t pid, Duration stopLimit) {
  ::kill(-pid, SIGTERM);
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), stopLimit);
  auto ended = process::waitChild(ctx, pid);
  cancel();
  if (ended) return;
  ::kill(-pid, SIGKILL);
  (void)process::waitChild(base::Context::background(), pid);
}

// Steps after the wait; `restartOnFailure` tells the caller whether a launcher may be started
// after a failure.
base::Error swapAndRestart(const Options& o, const Settings& s, const fs::path& target, const fs::path& source,
                           bool& restartOnFailure) {
  if (o.waitPid > 0) {
    if (auto err = process::Wait(o.waitPid, s.waitLimit, s.waitPoll)) return err;
  }
  // Only now: a launcher that did not end must not be started a second time.
  restartOnFailure = o.waitPid > 0;
  // Before any check that may fail, so that a failing run still leaves a launcher to start.
  if (auto err = restoreMissingTarget(target)) return err;

  if (o.bundle) {
    if (!target.filename().native().ends_with(base::app_folder::kExtension)) {
      return base::Error("Bundle-Ziel muss auf .app enden");
    }
    const fs::path inner = innerExecutable(source);
    struct stat st;
    if (::stat(inner.c_str(), &st) != 0) return base::pathError("stat", inner, errno);
  }

  if (auto err = replaceKeepingBackup(target, source, s.replaceLimit, s.retryInterval)) return err;

  auto started = s.startNew(restartCommand(target, o.bundle, s.system, o.launcherArgs));
  base::Error startErr = started ? awaitTakeOver(*started, s.takeOverLimit, s.stopLimit) : started.error();
  if (startErr) return rollBack(target, source, startErr);

  std::error_code ec;
  fs::remove_all(base::backupPath(target), ec);
  return {};
}

base::Error update(const Options& o, const Settings& s) {
  if (o.target.empty() || o.source.empty()) return base::Error("--target und --source sind erforderlich");
  auto target = absoluteClean(o.target);
  if (!target) return target.error();
  auto source = absoluteClean(o.source);
  if (!source) return source.error();
  if (target->parent_path().native() != source->parent_path().native()) {
    return base::Error("Quelle und Ziel müssen im selben Verzeichnis liegen");
  }

  bool restartOnFailure = false;
  base::Error err;
  // Held until the run ends; the kernel lets go should the updater be killed.
  auto locks = lockPaths({fs::exists(*target) ? *target : base::backupPath(*target), *source}, s.replaceLimit);
  if (!locks) {
    err = locks.error();
  } else {
    err = swapAndRestart(o, s, *target, *source, restartOnFailure);
  }
  if (err) {
    // The restarted launcher shows this file; the updater's own output leads nowhere.
    if (!o.errorFile.empty()) (void)base::writeFile(o.errorFile, err.text(), 0600);
    if (restartOnFailure) (void)s.start(restartCommand(*target, o.bundle, s.system, o.launcherArgs));
  }
  return err;
}

}  // namespace

ParsedCommandLine parseCommandLine(std::string_view program, std::span<const std::string> args) {
  ParsedCommandLine out;
  Options& o = out.options;
  base::FlagSet flags{std::string(program)};
  flags.defineString("target", &o.target, "", "zu ersetzender Launcher");
  flags.defineString("source", &o.source, "", "heruntergeladener neuer Launcher");
  flags.defineInt("wait-pid", &o.waitPid, 0, "vor dem Austausch auf diesen Prozess warten");
  flags.defineBool("bundle", &o.bundle, false, "vollständiges macOS-App-Bundle austauschen");
  flags.defineBool("cleanup-self", &o.cleanupSelf, false, "temporäre Helferkopie anschließend entfernen");
  flags.defineString("error-file", &o.errorFile, "", "Fehler für den neu gestarteten Launcher speichern");

  const auto outcome = flags.parse(args);
  switch (outcome.kind) {
    case base::FlagSet::Outcome::Kind::ok:
      o.launcherArgs = flags.rest();
      break;
    case base::FlagSet::Outcome::Kind::help:
      out.exitStatus = 0;
      out.diagnostics = flags.usage();
      break;
    case base::FlagSet::Outcome::Kind::error:
      out.exitStatus = 2;
      out.diagnostics = outcome.message + "\n" + flags.usage();
      break;
  }
  return out;
}

base::Error run(const Options& options, const Settings& settings) {
  base::Error err = update(options, settings);
  if (options.cleanupSelf && !settings.self.empty()) {
    std::error_code ec;
    fs::remove(settings.self, ec);
  }
  return err;
}

base::Error replaceKeepingBackup(const fs::path& target, const fs::path& source, Duration limit,
                                 Duration retryInterval) {
  if (auto err = restoreMissingTarget(target)) return err;
  auto old = base::swapWithBackup(target, source,
                                  {.wording = kLauncherSwap, .retryFor = limit, .retryInterval = retryInterval});
  if (!old) return old.error();
  if (auto syncErr = flushFolder(target)) {
    return base::Error::wrap("Launcher aktualisiert, Änderung konnte nicht dauerhaft gespeichert werden", syncErr);
  }
  return {};
}

LaunchCommand restartCommand(const fs::path& target, bool bundle, std::string_view system,
                             const std::vector<std::string>& args) {
  LaunchCommand cmd;
  if (bundle && system == "darwin") {
    cmd.argv = {"/usr/bin/open", "-n", target.string(), "--args"};
    cmd.waitForExit = true;
  } else if (bundle) {
    cmd.argv = {innerExecutable(target).string()};
  } else {
    cmd.argv = {target.string()};
  }
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  return cmd;
}

base::Result<TakingOver> startTakingOver(const LaunchCommand& command) {
  // The application opener cannot hand a descriptor on; it returns once the launcher runs.
  if (command.waitForExit) {
    if (auto err = runAndWait(command)) return base::fail(err);
    return TakingOver{};
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return base::fail(base::pathError("start", command.argv.empty() ? "" : command.argv.front(), errno));
  }
  base::UniqueFd readEnd(fds[0]);
  base::UniqueFd writeEnd(fds[1]);
  namespace ho = process::hand_over;
  auto pid = process::launch(command.argv, {.newSession = true,
                                            .fdsToRemap = {{writeEnd.get(), ho::kFd}},
                                            .environment = {{ho::kEnvName, std::to_string(ho::kFd)}}});
  if (!pid) return base::fail(pid.error());
  return TakingOver{*pid, std::move(readEnd)};
}

base::Error awaitTakeOver(TakingOver& launcher, Duration limit, Duration stopLimit) {
  if (!launcher.channel) return {};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string said;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{.fd = launcher.channel.get(), .events = POLLIN, .revents = 0};
    const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      stopSession(launcher.pid, stopLimit);
      return base::Error(fmt::format("der neue Launcher hat sich nicht innerhalb von {} s gemeldet und wurde beendet",
                                     std::chrono::ceil<std::chrono::seconds>(limit).count()));
    }
    char buf[64];
    const ssize_t n = ::read(launcher.channel.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      said.append(buf, static_cast<std::size_t>(n));
      if (said.find(process::hand_over::kTookOver) != std::string::npos) return {};
      if (said.size() < 1024) continue;
    }
    // The channel closed without the word: the launcher ended, or let go of it and must not
    // stay half-started.
    auto [ctx, cancel] = base::withTimeout(base::Context::background(), stopLimit);
    auto ended = process::waitChild(ctx, launcher.pid);
    cancel();
    if (!ended) {
      stopSession(launcher.pid, stopLimit);
      return base::Error("der neue Launcher hat das Fenster nicht übernommen und wurde beendet");
    }
    const std::string how = process::exitText(*ended);
    return base::Error(how.empty()
                           ? "der neue Launcher hat sich beendet, ohne das Fenster zu übernehmen"
                           : "der neue Launcher hat sich beendet, ohne das Fenster zu übernehmen (" + how + ")");
  }
}

base::Error startProcess(const LaunchCommand& command) {
  if (command.waitForExit && !command.argv.empty()) return runAndWait(command);
  auto started = process::launch(command.argv, {.newSession = true, .mode = process::Mode::released});
  return started ? base::Error() : started.error();
}

}  // namespace updater
