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

}  // namespace launcher
