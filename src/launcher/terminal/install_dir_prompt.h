// Settling the install folder in the terminal mode: option, saved choice, or a question.
#pragma once

#include <ostream>
#include <string>

#include "base/error.h"
#include "launcher/terminal/line_reader.h"

namespace launcher {

// Filled by the terminal flow from the launcher state and the options; used once.
struct installDirResolver {
  std::string proposedDir;   // the state's install folder, never empty
  std::string optionDir;     // -install-dir, may be empty
  bool chooseAgain = false;  // -choose-install-dir
  std::string launcherDir;   // base for relative paths
  std::string settingsPath;
  bool interactive = false;  // standard input and output are terminals, not check-only
  LineReader* input = nullptr;
  std::ostream* output = nullptr;

  // The install folder, absolute and clean. Asks only when interactive and the
  // proposal holds no installation (or the user asked to choose again), and then
  // saves the choice with the other saved settings kept.
  base::Result<std::string> resolve();
  base::Result<std::string> prompt(const std::string& proposal);
};

}  // namespace launcher
