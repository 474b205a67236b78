/*
 * Decides the desktop notice for a finished operation and the page's context-menu entries, using
 * plain state and flags only. endNotice picks a title from the kind and outcome and uses the first
 * line of the state's text as body. pageMenu lists edit actions for the given selection and
 * editability.
 */
#include "launcher/desktop/window_signals.h"

#include "launcher/core/app.h"

namespace launcher::desktop {
namespace {

std::string firstLine(const std::string& text) {
  // find gives npos when there is no newline, and substr(0, npos) keeps the whole text; "a\nb"
  // gives "a".
  return text.substr(0, text.find('\n'));
}

}  // namespace

std::optional<EndNotice> endNotice(OperationKind kind, const State& after) {
  // Only Client and Launcher operations produce a notice.
  if (kind != OperationKind::Client && kind != OperationKind::Launcher) return std::nullopt;
  // An error is checked first, so it wins even when Message also holds the cancellation text.
  if (!after.Error.empty()) {
    return EndNotice{kind == OperationKind::Client ? kInstallFailedTitle : kLauncherUpdateFailedTitle,
                     firstLine(after.Error)};
  }
  // Cancellation is recognised only by exact equality with kCancelledMessage.
  if (after.Message == kCancelledMessage) return EndNotice{kCancelledTitle, firstLine(after.Message)};
  return EndNotice{kind == OperationKind::Client ? kReadyTitle : kLauncherReadyTitle, firstLine(after.Message)};
}

std::vector<MenuEntry> pageMenu(bool selection, bool editable) {
  std::vector<MenuEntry> entries;
  // Entries come in the order Cut, Copy, Paste; a selection in read-only text gives only Copy, and
  // neither flag gives an empty menu.
  if (selection && editable) entries.push_back({EditAction::Cut, "Ausschneiden"});
  if (selection) entries.push_back({EditAction::Copy, "Kopieren"});
  if (editable) entries.push_back({EditAction::Paste, "Einfügen"});
  return entries;
}

}  // namespace launcher::desktop
