// A file's whole content for assertions, or "<error text>" so that a missing file
// shows up in the failure message instead of passing as an empty text.
#pragma once

#include <filesystem>
#include <string>

#include "base/files.h"

namespace testing_support {

inline std::string readText(const std::filesystem::path& p) {
  auto r = base::readFile(p);
  return r ? *r : "<" + r.error().text() + ">";
}

}  // namespace testing_support
