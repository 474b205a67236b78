/*
 * Lexical path helpers. cleanSlashPath rebuilds a path from its non-empty elements other than ".",
 * resolving ".." against a stack of kept elements. parentDir and absolutePath both finish through
 * it.
 */
#include "base/paths.h"

#include <vector>

namespace base {

std::string cleanSlashPath(std::string_view path) {
  bool rooted = path.starts_with('/');
  std::vector<std::string_view> parts;
  // Running until pos exceeds the size reads a last element that has no trailing slash.
  for (std::size_t pos = 0; pos <= path.size();) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." cancels a preceding real element; with none it is kept in a relative path ("../a")
      // and dropped after the root ("/.." is "/").
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  if (rooted) out.push_back('/');
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  if (out.empty()) out.push_back('.');
  return out;
}

std::string parentDir(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Keeping the slash makes "/a" give "/", where an empty prefix would clean to ".".
  return cleanSlashPath(path.substr(0, slash + 1));
}

Result<std::string> absolutePath(const fs::path& path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) return fail(Error::fromCode(ec, "abs " + path.string()));
  return cleanSlashPath(absolute.string());
}

}  // namespace base
