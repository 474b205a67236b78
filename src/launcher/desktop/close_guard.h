// Whether a request to close the window may pass, decided from a state snapshot.
#pragma once

#include <optional>
#include <string>

#include "launcher/core/state.h"

namespace launcher::desktop {

inline constexpr char kBusyAlertTitle[] = "Aktion läuft";
inline constexpr char kBusyGameText[] =
    "Bitte Orvane zuerst beenden. Du kannst dieses Fenster während des Spiels minimieren.";
inline constexpr char kBusyDownloadText[] = "Bitte den Download zuerst über Abbrechen beenden.";
inline constexpr char kBusyInstallText[] = "Bitte die Installation abschließen lassen.";

// Empty when the window may close now; otherwise the text of the "Aktion läuft"
// alert that is shown instead. The hand-over to the updater always passes: the
// launcher itself asks to quit then, with its operation still marked as running.
std::optional<std::string> closeRefusal(const State& s);

}  // namespace launcher::desktop
