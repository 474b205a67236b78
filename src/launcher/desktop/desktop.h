// The desktop front end: a window that hosts the launcher page.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "launcher/core/hand_over.h"
#include "launcher/core/options.h"

namespace launcher {

// Opens the launcher window with the embedded page on the main thread and returns
// when it closes. A second launcher brings the running one's window to the front
// and returns at once without error. Errors: the launcher's own path, the
// settings folder, no display (naming -cli), the toolkit. `commandLine` is every
// argument the launcher was started with (program name excluded), handed on to the
// launcher that a self-update starts. A launcher in a bundle that an updater is
// replacing waits for the updater first, so that the new launcher takes the window; one
// that the updater started says through `handOver` once it owns the window.
base::Error runDesktop(const options& opts, const std::vector<std::string>& rest,
                       const std::vector<std::string>& commandLine, HandOver& handOver);

}  // namespace launcher
