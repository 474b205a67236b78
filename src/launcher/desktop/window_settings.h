// Fixed settings and texts of the desktop window, shared by every toolkit backend.
#pragma once

#include <cstdint>

namespace launcher::desktop {

inline constexpr char kWindowTitle[] = "Orvane \u00B7 Flight Operations";
inline constexpr int kInitialWidth = 1000;
inline constexpr int kInitialHeight = 760;
inline constexpr int kMinWidth = 760;
inline constexpr int kMinHeight = 640;
// #101417, the page's own background, so no white flash shows before it paints.
inline constexpr std::uint8_t kBackgroundRGBA[4] = {16, 20, 23, 255};
inline constexpr char kProgramName[] = "orvn-launcher";

inline constexpr char kFolderDialogTitle[] = "Orvane-Ordner auswählen";

// The page is served from this scheme and origin; nothing else may be loaded.
inline constexpr char kPageScheme[] = "orvn";
inline constexpr char kPageOrigin[] = "orvn://app";
inline constexpr char kPageStartURL[] = "orvn://app/index.html";

// The launcher allows browser automation only when its environment asks for it.
inline constexpr char kAutomationVariable[] = "ORVN_AUTOMATION";

inline constexpr char kNoDisplay[] =
    "Keine grafische Anzeige gefunden (weder X11 noch Wayland erreichbar); für den Terminal-Modus bitte -cli "
    "verwenden";

}  // namespace launcher::desktop
