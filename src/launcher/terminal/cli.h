// The terminal front end: check, update and start the game in one run on the console.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "launcher/core/options.h"
#include "launcher/core/update_flow.h"
#include "update/http.h"
#include "update/manifest.h"

namespace launcher {

// Runs on the main thread and returns after the game was started (without waiting
// for it) or when there is nothing more to do. Every error ends the run.
base::Error runCLI(const options& opts, const std::vector<std::string>& rest);

// Downloads, verifies and installs one client release into `installDir` through a
// temporary archive beside it, which is gone afterwards whatever happens. Holds the
// install lock throughout and sweeps what killed runs left first; refuses early when
// the archive would not fit. A cancelled `ctx` ends it with "Download abgebrochen. Die
// bisherige Installation bleibt erhalten." The old installation and the archive are
// left to `later` (see installClientRelease), so that the game can start first.
base::Error updateClient(const base::Context& ctx, update::HttpClient& http, bool terminal,
                         const std::string& installDir, const std::string& version, const update::Artifact& artifact,
                         ClientCleanup& later);

// One artifact download through `fd` (the file `dest`) with the progress display on
// standard output.
base::Error download(const base::Context& ctx, update::HttpClient& http, bool terminal, int fd,
                     const std::string& dest, std::int64_t limit, const std::string& label,
                     const update::Artifact& artifact);

// Starts the game in `installDir` with the console and environment of the
// launcher and returns at once, without waiting for it.
base::Error launchClient(const std::string& installDir, std::string_view executable,
                         const std::vector<std::string>& gameArgs);

}  // namespace launcher
