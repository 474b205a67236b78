// Lexical rules for "/"-separated paths: one spelling per place, without asking the disk.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

namespace fs = std::filesystem;

// Lexical cleaning of a "/"-separated path: repeated "/" become one, "." elements go,
// ".." removes the element before it where there is one (at the root it is dropped), a
// trailing "/" goes, and an empty result is ".".
std::string cleanSlashPath(std::string_view path);

// The folder `path` names its last element in, cleaned: "." for a bare name, "/" for the root.
std::string parentDir(std::string_view path);

// `path` made absolute against the working folder and cleaned (cleanSlashPath). Links
// are kept. Fails only when the working folder cannot be had ("abs <path>: <system text>").
Result<std::string> absolutePath(const fs::path& path);

}  // namespace base
