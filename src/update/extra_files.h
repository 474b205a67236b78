// What the player keeps in an install folder beside the client (saved games, settings,
// mods), found against the client's records and carried into a new build of it.
#pragma once

#include <filesystem>

#include "base/context.h"
#include "base/error.h"

namespace update {

// Carries every entry below `installDir` that is no part of the client into `staging`,
// a finished build of the same client beside it (its record written), before the build
// is swapped in: so a repair changes only the client's own files.
//
// Part of the client is what the installation's record names (when it has a readable
// one), what the build's record names, every folder leading to either, and the
// launcher's markers; the rest is the player's. Files and links are hard-linked into the
// build (a link as the link itself, never its target), so both trees hold them until the
// swap and a crash at any moment leaves them in whichever tree survives. Where the file
// system refuses a hard link, or the file already shares its inode with a file of the
// build (which a change to either would change both), a file is copied with its mode and
// times and a link is made anew. The player's folders are made anew with their mode and
// times, empty ones too. Nothing is followed or written through a link on either side.
// The build is flushed again when anything came along.
//
// Errors (each "Eigene Dateien übernehmen: …"): an entry of the player's where the build
// has one of its own of another kind, a folder that cannot be read, the file system's.
// `ctx` is looked at between entries. The build is left as far as it came.
base::Error CarryExtraFiles(const base::Context& ctx, const std::filesystem::path& installDir,
                            const std::filesystem::path& staging);

namespace detail {
// The hard link the carrying tries first. Tests make it refuse as a file system
// without hard links does.
using LinkFunc = int (*)(int fromDir, const char* from, int toDir, const char* to, int flags);
extern LinkFunc linkExtra;
}  // namespace detail

}  // namespace update
