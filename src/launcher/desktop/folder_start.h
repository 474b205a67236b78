// Where the folder picker opens.
#pragma once

#include <optional>
#include <string>

namespace launcher::desktop {

// `path` when it is an existing folder, else its parent (everything before the
// last "/") when that is one, else nothing: the dialog then opens where it likes.
std::optional<std::string> pickerStartFolder(const std::string& path);

}  // namespace launcher::desktop
