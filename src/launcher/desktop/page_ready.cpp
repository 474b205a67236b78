#include "launcher/desktop/page_ready.h"

#include "launcher/core/app.h"

namespace launcher::desktop {

void runPageReady(App& app) {
  // Both outcomes are shown through the state; the call's own error only says
  // that nothing was started.
  if (app.startOptions().chooseInstallDir) (void)app.ChooseInstallDir();
  (void)app.CheckUpdates();
}

}  // namespace launcher::desktop
