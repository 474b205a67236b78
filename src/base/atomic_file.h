// Replacing a file so that readers see the old or the new content, never a mix.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string_view>

#include "base/error.h"

namespace base {

// Replaces `path` atomically: temporary file beside the final one, write, fsync,
// rename, fsync of the folder. The temporary file is gone on every way out
// before the rename. Existing mode kept, `newMode` (minus the umask) for a new
// file. A symbolic link at `path` is followed and its target replaced. Errors
// name `path` ("open <path>: …"), not the temporary file.
// `beforeRename` runs after the data is durable and before the rename; it
// exists so that tests can stop the process at the crash point. The temporary file,
// named "." + the final name + ".tmp-" + a random part, is flock-ed while it exists,
// so that a sweep can tell a live writer's file from one a killed writer left.
Error writeFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t newMode = 0644,
                      const std::function<void()>& beforeRename = {});

// Replaces `path` through `temp`, a fixed name beside it, for files in folders that
// others may write to: whatever lies at `temp` (a killed writer's leftover, or a link
// planted there) goes first, `temp` is created exclusively and never through a link,
// written, flushed and renamed over `path`, and the folder flushed. A link at `path` is
// replaced, not followed. `temp` is gone on every way out before the rename; a folder
// at `temp` stays and fails the write ("open <temp>: File exists").
Error replaceFileThrough(const std::filesystem::path& path, const std::filesystem::path& temp, std::string_view data,
                         mode_t mode);

}  // namespace base
