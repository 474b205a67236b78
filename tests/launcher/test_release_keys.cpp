// The release keys of the test build orvn-launcher-test-keys: linked ahead of the
// launcher core, so the core's own built-in keys are never pulled from its library.
#include "launcher/core/update_flow.h"

namespace launcher {

std::vector<update::PublicKey> builtInReleaseKeys() {
  return update::parsePublicKeys(ORVN_TEST_RELEASE_KEYS).value_or(std::vector<update::PublicKey>{});
}

}  // namespace launcher
