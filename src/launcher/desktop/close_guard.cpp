#include "launcher/desktop/close_guard.h"

#include "launcher/core/app.h"

namespace launcher::desktop {

std::optional<std::string> closeRefusal(const State& s) {
  if (s.Busy == kKindLauncher && s.Phase == kPhaseRestarting) return std::nullopt;
  if (s.Busy.empty() && !s.GameRunning) return std::nullopt;
  if (s.GameRunning) return kBusyGameText;
  if (s.CanCancel) return kBusyDownloadText;
  return kBusyInstallText;
}

}  // namespace launcher::desktop
