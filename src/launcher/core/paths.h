// Where the launcher and its settings live, and the rules for install-folder paths
// that users type or paste.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/paths.h"

namespace launcher {

// Entry names that file managers leave behind; a folder holding only these counts as empty.
inline constexpr std::string_view kIgnorableEntries[] = {".DS_Store", "Thumbs.db", "desktop.ini"};

// Absolute, clean path of the running launcher executable (from /proc/self/exe).
// Error: "Launcher-Pfad bestimmen: %w".
base::Result<std::string> launcherExecutable();

// The per-user folder for application settings: $XDG_CONFIG_HOME when set and
// absolute, else $HOME/.config. The settings live in its sub-folder "orvane".
base::Result<std::string> userConfigDir();

// The user's home folder ($HOME); error "$HOME is not defined" when empty.
base::Result<std::string> homeDir();

// Turns a typed or pasted folder into an absolute clean path: blanks around it,
// one pair of enclosing quotes and shell backslash escapes are removed, "~" and
// "~/..." expand to the home folder, and relative paths are taken from `base`.
// "~user" is not expanded (it is a relative name). Errors: "leerer Pfad",
// "Home-Verzeichnis bestimmen: %w".
base::Result<std::string> normalizePath(std::string_view input, std::string_view base);

// Drops each unescaped backslash and keeps the character after it literally, so
// "Meine\ Spiele" becomes "Meine Spiele" and "\\" becomes "\". A final lone
// backslash disappears.
std::string unescapeShell(std::string_view text);

// Whether `dir` may become the client's install folder: it does not exist yet,
// is empty (ignorable entries aside) or already holds a client installation,
// and its parent can be created and written. Creates the parent when missing.
base::Error checkInstallTarget(const std::string& dir);

// True when every entry of `dir` is ignorable. Error "%s lesen: %w".
base::Result<bool> isEmptyDir(const std::string& dir);

// Creates the parent of `dir` (0755, ancestors included) and proves that a file
// can be created in it with a probe that is removed again.
base::Error ensureWritableParent(const std::string& dir);

// Go-style lexical helpers on "/"-separated paths.
using base::parentDir;
std::string joinPath(std::string_view a, std::string_view b);

}  // namespace launcher
