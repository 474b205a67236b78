// The atomic exchange on Linux: renameat2 with RENAME_EXCHANGE.
#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstdio>

#include "base/exchange.h"

namespace base {

// renameat2 with RENAME_EXCHANGE swaps both names in one kernel call, and relative paths resolve
// against the current folder through AT_FDCWD. The errno it leaves is what exchangeUnsupported
// tests.
Error exchangePaths(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return {};
  return Error::fromErrno(errno, fmt::format("exchange {} {}", a.string(), b.string()));
}

bool exchangeUnsupported(const Error& err) {
  return hasCode(err, std::errc::invalid_argument) || hasCode(err, std::errc::function_not_supported) ||
         hasCode(err, std::errc::not_supported);
}

}  // namespace base
