// Linux has no system code signature: a verifier program can be named at build time.
#include <sstream>

#include "build_config.h"
#include "launcher/core/bundle_check.h"

namespace launcher {

std::vector<std::string> defaultBundleVerifier() {
  std::vector<std::string> argv;
  std::istringstream words(build::kBundleVerifier);
  for (std::string word; words >> word;) argv.push_back(word);
  return argv;
}

}  // namespace launcher
