// The launcher's half of its self-update.
#include "launcher/core/app.h"

namespace launcher {

base::Error App::UpdateLauncher() {
  return base::Error("Kein Launcher-Update verfügbar.");
}

}  // namespace launcher
