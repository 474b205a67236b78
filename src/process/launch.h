// Starting child processes: every program the launcher and the updater run starts here.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace process {

// Where one standard stream of a new process leads.
struct Stream {
  enum class Kind { inherit, null, fd };
  Kind kind = Kind::inherit;
  int fd = -1;

  static Stream inherit() { return {}; }
  static Stream null() { return {Kind::null, -1}; }
  // A descriptor of ours; the copy the process gets stays open across its exec even when
  // ours is close-on-exec.
  static Stream to(int fd) { return {Kind::fd, fd}; }
};

enum class Mode {
  // Ours to wait for with waitChild.
  child,
  // Runs on after we end and never lingers as our zombie: the system adopts it at once.
  released,
};

struct LaunchOptions {
  std::string workDir;  // empty: ours
  Stream input, output, error;
  // In a session of its own, away from our terminal and its signals.
  bool newSession = false;
  // argv[0] without a "/" is looked up in PATH, as a shell would.
  bool searchPath = false;
  Mode mode = Mode::child;
  // Descriptors of ours the process gets under the given numbers (3 to 9), beside its
  // standard streams; everything else of ours that is close-on-exec stays ours.
  std::vector<std::pair<int, int>> fdsToRemap;
  // Set in the process's environment on top of ours.
  std::map<std::string, std::string> environment;
};

// Starts argv[0] with `argv` and our environment, without waiting for it, and returns the
// new process's id. Failures to start it, exec failures of a released process included,
// read "start <argv[0]>: <system text>"; an empty `argv` is "kein Programm zum Starten".
base::Result<pid_t> launch(const std::vector<std::string>& argv, const LaunchOptions& options = {});

}  // namespace process
