// The launcher's place in the desktop's application menu when it runs from its portable
// application folder: an entry in the user's applications folder that starts the launcher
// where the folder is now, and the icon it names.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "launcher/desktop/page_files.h"

namespace launcher::desktop {

// The entry that `cmake --install` installs ("<id>.desktop"), compiled in.
std::string_view desktopEntryText();
// The icon in the sizes an icon theme looks for, as "<n>x<n>/apps/<id>.png".
std::span<const EmbeddedFile> themeIcons();

// `arg` as one argument of an Exec key: quoted, with the characters that quoting leaves
// special escaped, then escaped again as a string value, with "%" doubled. Empty when
// `arg` cannot be written into an entry (a control character or text that is not UTF-8).
std::string execArgument(std::string_view arg);

// The installed entry, made to start `executable` (an absolute path): Exec names it,
// and TryExec hides the entry while nothing is there any more.
base::Result<std::string> portableEntryText(const std::string& executable);

// The user's data folder: $XDG_DATA_HOME when it is an absolute path, else
// $HOME/.local/share; empty when neither is known.
std::string userDataHome();

// Writes the entry for `executable` into `dataHome`/applications and the icons into
// `dataHome`/icons/hicolor, each atomically and only when its content differs from what
// is there. Touches no other file.
base::Error refreshPortableEntry(const std::string& executable, const std::string& dataHome);

}  // namespace launcher::desktop
