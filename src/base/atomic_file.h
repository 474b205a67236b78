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

}  // namespace base
