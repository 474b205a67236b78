// The desktop front end: a window that hosts the launcher page.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "launcher/core/options.h"

namespace launcher {

// Runs the window on the main thread and returns when it closes.
base::Error runDesktop(const options& opts, const std::vector<std::string>& rest);

}  // namespace launcher
