// Swapping two paths in one step, where the file system can.
#pragma once

#include <filesystem>

#include "base/error.h"

namespace base {

// Exchanges the entries `a` and `b` (files or folders, in the same folder or at least
// on the same file system) in one atomic step: afterwards each name holds what the
// other held, and no instant exists in which either is missing. Both must exist.
// Where the file system or platform cannot do this, the error carries EINVAL,
// ENOSYS or ENOTSUP and nothing has changed; exchangeUnsupported tells that case
// apart so callers can fall back to two renames and recover their window later.
Error exchangePaths(const std::filesystem::path& a, const std::filesystem::path& b);

bool exchangeUnsupported(const Error& err);

}  // namespace base
