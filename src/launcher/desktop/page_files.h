// The launcher page and the application icon, compiled into the program.
#pragma once

#include <span>
#include <string_view>

namespace launcher::desktop {

// One file of an embedded folder; `path` is relative to the folder, with "/"
// separators and no leading slash.
struct EmbeddedFile {
  std::string_view path;
  std::string_view data;
};

// The built page ("index.html" and its assets), embedded at build time.
std::span<const EmbeddedFile> pageFiles();
// The application icon: a 1024 × 1024 PNG.
std::string_view applicationIconPNG();

// The page file for a request path such as "/" or "/assets/app.js"; "/" means
// "index.html". Null for anything that is not a file of the page.
const EmbeddedFile* findPageFile(std::string_view requestPath);

// The media type announced for a page file, from its extension.
std::string_view mediaType(std::string_view path);

// The content security policy sent with every page file: the page may run its
// own script and style sheet and load its own images and fonts, nothing else.
inline constexpr char kContentSecurityPolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; "
    "connect-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

}  // namespace launcher::desktop
