// The path of the file an open descriptor refers to, with every link resolved.
#pragma once

#include <filesystem>

#include "base/error.h"

namespace publish {

// Asks the kernel which file `fd` really is, so a check on it cannot be fooled by a
// link swapped in between resolving a name and opening it.
base::Result<std::filesystem::path> openedPath(int fd);

}  // namespace publish
