// Version texts and their order: semantic-versioning precedence over a lenient grammar.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace update {

struct Version {
  std::int64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> preRelease;  // empty: a release
};

// Reads "v1.2.3-rc.1+build": blanks around it and one leading lower-case "v" are
// dropped, build metadata is ignored, leading zeros are allowed.
base::Result<Version> parseVersion(std::string_view text);
// -1, 0 or 1.
int compareVersions(const Version& a, const Version& b);
int compareIdentifier(std::string_view x, std::string_view y);

// Whether `candidate` orders strictly after `current`. A text that is no version
// gives false and an error ("neue Version: …" or "installierte Version: …").
base::Result<bool> IsNewer(std::string_view candidate, std::string_view current);

}  // namespace update
