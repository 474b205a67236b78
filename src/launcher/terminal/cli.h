// The terminal front end: check, update and start the game in one run on the console.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "launcher/core/options.h"

namespace launcher {

// Runs on the main thread and returns after the game was started (without waiting
// for it) or when there is nothing more to do. Every error ends the run.
base::Error runCLI(const options& opts, const std::vector<std::string>& rest);

// The exit status of a check that found missing or changed files.
inline constexpr int kVerifyDamagedStatus = 3;

// Checks the installed client against its installation record, without network, and
// reports on the console; true when every recorded file is intact. Errors: no
// installation, no record, a record that cannot be read, Ctrl-C.
base::Result<bool> runVerify(const options& opts, const std::vector<std::string>& rest);

}  // namespace launcher
