// The check of an installed client against the record its build left beside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace update {

struct VerifyReport {
  std::size_t intact = 0;
  std::vector<std::string> missing;  // recorded paths, sorted
  std::vector<std::string> changed;  // other size or content, or not a readable file
  // Regular files below the folder that the record does not name (the launcher's
  // markers aside): the player's own, left alone.
  std::size_t extra = 0;
  bool damaged() const { return !missing.empty() || !changed.empty(); }
};

// Bytes hashed so far of all recorded files' bytes. Runs on any hashing thread, one
// call at a time: keep it short.
using VerifyProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Checks every file the installation record in `folder` names, by size and SHA-256
// (content only, not its mode), hashing several at once. Reads only; touches nothing.
// Errors: "kein installierter Client in %s", "keine Dateiliste der Installation in %s"
// (a client installed by an older launcher), the record's own when it cannot be read
// or parsed, and cancellation.
base::Result<VerifyReport> VerifyInstallation(const base::Context& ctx, const std::filesystem::path& folder,
                                              const VerifyProgress& progress = {});

}  // namespace update
