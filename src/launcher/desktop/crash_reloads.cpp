/*
 * A crash kPageRunsWell after loading resets the count; clearing loadedAt_ means only a fresh load
 * can do so again.
 */
#include "launcher/desktop/crash_reloads.h"

namespace launcher::desktop {

bool CrashReloads::reloadAfterCrash() {
  if (loadedAt_ && now_() - *loadedAt_ >= kPageRunsWell) reloads_ = 0;
  loadedAt_.reset();
  if (reloads_ >= kMaxCrashReloads) return false;
  ++reloads_;
  return true;
}

}  // namespace launcher::desktop
