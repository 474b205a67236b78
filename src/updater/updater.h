// The updater program: waits for the launcher to end, swaps the new launcher in with a
// backup of the old one, restarts it, and reports failures through the launcher error file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "process/wait.h"

namespace updater {

namespace fs = std::filesystem;
using Duration = std::chrono::steady_clock::duration;

// How long the launcher may take to end after handing over.
inline constexpr std::chrono::seconds kWaitLimit{60};
// How long the old launcher may resist being moved aside (the ending launcher may still hold it).
inline constexpr std::chrono::seconds kReplaceLimit{30};
inline constexpr std::chrono::milliseconds kRenameRetryInterval{200};
// How long the new launcher may take to say that it has taken over.
inline constexpr std::chrono::seconds kTakeOverLimit{60};
// How long a launcher that did not take over may take to end once asked to.
inline constexpr std::chrono::seconds kStopLimit{5};

// The operating system this updater was built for ("linux", "darwin", …); it decides how a
// bundle is restarted.
extern const std::string_view kSystemName;

// The command line: flags, then the launcher's own arguments after "--".
struct Options {
  std::string target;  // the launcher to replace: a bundle folder or an executable file
  std::string source;  // the new launcher in the same form, in the same folder as the target
  std::int64_t waitPid = 0;
  bool bundle = false;
  bool cleanupSelf = false;
  std::string errorFile;  // the launcher error file; empty: write none
  std::vector<std::string> launcherArgs;
};

struct ParsedCommandLine {
  Options options;
  // Set when the program ends here: 0 after a help request, 2 for a malformed command line.
  std::optional<int> exitStatus;
  // What to print on standard error when it ends here: the problem, then the flag listing.
  std::string diagnostics;
};

ParsedCommandLine parseCommandLine(std::string_view program, std::span<const std::string> args);

// A process to start: argv[0] is the program's path, used as it is (no search, no shell).
struct LaunchCommand {
  std::vector<std::string> argv;
  // Whether the updater waits for it and counts a non-zero exit status as failure. Only the
  // system's application opener returns once the application runs; the launcher itself runs
  // for the whole session and is released instead.
  bool waitForExit = false;
};

// Starts a process with the updater's standard input, output and error. A released process
// runs in a session of its own and is not our child, so it outlives the updater and never
// lingers as a zombie; failures to execute it are still reported.
base::Error startProcess(const LaunchCommand& command);

// The new launcher as the updater started it: our child in a session of its own, and the
// read end of the channel on which it says that it has taken over. Both are empty when
// the command cannot carry the channel (the system's application opener), which leaves
// nothing to wait for.
struct TakingOver {
  pid_t pid = 0;
  base::UniqueFd channel;
};

// Starts the new launcher with the write end of the hand-over channel (see
// process/hand_over.h); the updater is its parent until the updater ends.
base::Result<TakingOver> startTakingOver(const LaunchCommand& command);

// Waits until the launcher writes that it has taken over. When it ends without that word,
// or keeps silent for `limit` (it is then stopped with its whole session), the error says
// so; either way it no longer runs when this returns.
base::Error awaitTakeOver(TakingOver& launcher, Duration limit, Duration stopLimit = kStopLimit);

// What `run` takes from its surroundings. Tests shorten the times, name a stand-in for the
// updater's own executable and see every start it makes.
struct Settings {
  Duration waitLimit = kWaitLimit;
  Duration waitPoll = process::kPollInterval;
  Duration replaceLimit = kReplaceLimit;
  Duration retryInterval = kRenameRetryInterval;
  Duration takeOverLimit = kTakeOverLimit;
  Duration stopLimit = kStopLimit;
  std::string_view system = kSystemName;
  // The updater's own executable, deleted at the end with cleanup-self; empty when unknown.
  fs::path self;
  // Starts the new launcher, which then has to take over.
  std::function<base::Result<TakingOver>(const LaunchCommand&)> startNew = startTakingOver;
  // Starts the launcher that is in place after a failure.
  std::function<base::Error(const LaunchCommand&)> start = startProcess;
};

// The whole update after the command line: checks, wait, swap, restart, and on failure the
// error file and a restart of whatever launcher is then in place. The update counts as done
// only once the new launcher has taken over; until then the backup stays, and a launcher
// that ends or hangs instead is replaced by the old one again. Target and source (and the
// backup, the same folder by then) are flocked from the checks until the run ends, so that
// a launcher starting meanwhile neither sweeps them away nor takes the window. With
// cleanup-self the updater's own executable is deleted last, on every way out.
base::Error run(const Options& options, const Settings& settings = {});

// Moves the target to "<target>.previous" (retrying until `limit` while it resists) and the
// source into its place; puts the old one back when the new one cannot be moved in.
base::Error replaceKeepingBackup(const fs::path& target, const fs::path& source, Duration limit,
                                 Duration retryInterval = kRenameRetryInterval);

// How the launcher at the target is started with the given arguments.
LaunchCommand restartCommand(const fs::path& target, bool bundle, std::string_view system,
                             const std::vector<std::string>& args);

// The path of the running executable, empty when it cannot be found.
fs::path ownExecutable();

}  // namespace updater
