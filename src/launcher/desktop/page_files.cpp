/*
 * Resolves a browser request path to one of the embedded page files and names the media type to
 * announce for it. findPageFile strips the leading slash, turns the bare root into "index.html"
 * and scans pageFiles() for an entry whose name is exactly equal. mediaType checks a fixed suffix
 * table in order and falls back to a generic binary type.
 */
#include "launcher/desktop/page_files.h"

#include <array>
#include <utility>

namespace launcher::desktop {

const EmbeddedFile* findPageFile(std::string_view requestPath) {
  // A path without the leading slash, such as "index.html", is rejected outright.
  if (!requestPath.starts_with('/')) return nullptr;
  requestPath.remove_prefix(1);
  if (requestPath.empty()) requestPath = "index.html";
  // Only exact names match, so "..", doubled or encoded separators find nothing.
  for (const auto& file : pageFiles()) {
    if (file.path == requestPath) return &file;
  }
  return nullptr;
}

std::string_view mediaType(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes = {{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  for (const auto& [ext, type] : kTypes) {
    // The first matching suffix wins and the comparison is case-sensitive, so "logo.PNG" gets the
    // fallback type.
    if (path.ends_with(ext)) return type;
  }
  // Reached for unknown or missing extensions.
  return "application/octet-stream";
}

}  // namespace launcher::desktop
