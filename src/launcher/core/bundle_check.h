// Checking a downloaded launcher bundle with the platform's signature verifier.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace launcher {

// The verifier command of this platform, to which the bundle's path is appended;
// empty when the platform has none configured (the bundle then rests on the
// manifest's digest).
std::vector<std::string> defaultBundleVerifier();

// Runs `verifier` with `bundle` appended, standard output and error collected
// together. Any failure to run it and any exit status other than 0 is
// "App-Signatur ungültig: <output>: <why>", the output unchanged (at most a
// screenful is kept). An empty verifier accepts every bundle.
base::Error verifyBundle(const std::vector<std::string>& verifier, const std::string& bundle);

}  // namespace launcher
