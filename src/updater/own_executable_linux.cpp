// The running executable's path, from the kernel's own record of it.
#include "updater/updater.h"

namespace updater {

fs::path ownExecutable() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !self.is_absolute()) return {};
  return self;
}

}  // namespace updater
