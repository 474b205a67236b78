#include "launcher/desktop/folder_start.h"

#include <sys/stat.h>

namespace launcher::desktop {
namespace {

bool isFolder(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::optional<std::string> pickerStartFolder(const std::string& path) {
  if (isFolder(path)) return path;
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  // The parent of "/x" is "/", not the empty text before the separator.
  std::string parent = slash == 0 ? std::string("/") : path.substr(0, slash);
  if (isFolder(parent)) return parent;
  return std::nullopt;
}

}  // namespace launcher::desktop
