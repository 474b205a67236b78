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
#include "process/wait.h"

namespace updater {

namespace fs = std::filesystem;
using Duration = std::chrono::steady_clock::duration;

// How long the launcher may take to end after handing over.
inline constexpr std::chrono::seconds kWaitLimit{60};
// How long the old launcher may resist being moved aside (the ending launcher may still hold it).
inline constexpr std::chrono::seconds kReplaceLimit{30};
inline constexpr std::chrono::milliseconds kRenameRetryInterval{200};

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

// What `run` takes from its surroundings. Tests shorten the times, name a stand-in for the
// updater's own executable and see every start it makes.
struct Settings {
  Duration waitLimit = kWaitLimit;
  Duration waitPoll = process::kPollInterval;
  Duration replaceLimit = kReplaceLimit;
  Duration retryInterval = kRenameRetryInterval;
  std::string_view system = kSystemName;
  // The updater's own executable, deleted at the end with cleanup-self; empty when unknown.
  fs::path self;
  // Starts each launcher the run starts, the restart after a failure included.
  std::function<base::Error(const LaunchCommand&)> start = startProcess;
};

// The whole update after the command line: checks, wait, swap, restart, and on failure the
// error file and a restart of whatever launcher is then in place. With cleanup-self the
// updater's own executable is deleted last, on every way out.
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
