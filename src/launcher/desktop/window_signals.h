// What the window says beside the page, decided without the toolkit: the desktop
// notice when an operation ends out of the player's sight, and the entries of the
// page's context menu.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "launcher/core/state.h"

namespace launcher::desktop {

inline constexpr char kReadyTitle[] = "Orvane ist bereit";
inline constexpr char kInstallFailedTitle[] = "Installation fehlgeschlagen";
inline constexpr char kLauncherUpdateFailedTitle[] = "Launcher-Update fehlgeschlagen";
inline constexpr char kCancelledTitle[] = "Download abgebrochen";
inline constexpr char kLauncherReadyTitle[] = "Launcher ist aktualisiert";

struct EndNotice {
  std::string title;
  std::string body;
};

// The notice for an operation of `kind` that ended with the state `after`: the
// outcome as title and the first line of the status or error text as body. None for
// the folder choice, which the player answers at the window.
std::optional<EndNotice> endNotice(OperationKind kind, const State& after);

enum class EditAction { Cut, Copy, Paste };

struct MenuEntry {
  EditAction action;
  std::string label;
};

// The context menu over the page: copying where text is selected, cutting and
// pasting in a text field; nothing elsewhere (no navigation, no inspector).
std::vector<MenuEntry> pageMenu(bool selection, bool editable);

}  // namespace launcher::desktop
