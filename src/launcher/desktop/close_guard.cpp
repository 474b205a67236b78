/*
 * The updater hand-over passes even with the game running; otherwise a running game outranks a
 * cancellable download, which outranks any other busy state.
 */
#include "launcher/desktop/close_guard.h"

#include "launcher/core/state.h"

namespace launcher::desktop {

std::optional<std::string> closeRefusal(const State& s) {
  if (s.Busy == OperationKind::Launcher && s.Phase == OperationPhase::Restarting) return std::nullopt;
  if (s.Busy == OperationKind::None && !s.GameRunning) return std::nullopt;
  if (s.GameRunning) return kBusyGameText;
  if (s.CanCancel) return kBusyDownloadText;
  return kBusyInstallText;
}

}  // namespace launcher::desktop
