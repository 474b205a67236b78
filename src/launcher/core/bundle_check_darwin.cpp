// macOS checks bundles with its code-signature verifier. Without a designated
// requirement it accepts any valid signature, an ad-hoc one included, so the
// build can pin the publisher's.
#include "build_config.h"
#include "launcher/core/bundle_check.h"

namespace launcher {

std::vector<std::string> defaultBundleVerifier() {
  std::vector<std::string> argv = {"codesign", "--verify", "--deep", "--strict"};
  if (std::string_view(build::kCodesignRequirement).size() > 0) {
    argv.push_back("-R");
    argv.push_back(build::kCodesignRequirement);
  }
  return argv;
}

}  // namespace launcher
