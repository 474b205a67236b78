#include "launcher/desktop/desktop_entry.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/atomic_file.h"
#include "base/files.h"
#include "base/quote.h"
#include "build_config.h"

namespace launcher::desktop {
namespace {

namespace fs = std::filesystem;

// Well-formed UTF-8 without control characters: what a key's value can hold unescaped
// apart from the escapes we write.
bool writableText(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return false;
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (len == 0 || i + len > text.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) return false;
    }
    // Overlong forms and surrogates are no characters.
    const auto next = static_cast<unsigned char>(len > 1 ? text[i + 1] : 0);
    if ((len == 2 && c < 0xc2) || (len == 3 && c == 0xe0 && next < 0xa0) || (len == 3 && c == 0xed && next >= 0xa0) ||
        (len == 4 && c == 0xf0 && next < 0x90) || (len == 4 && c > 0xf4) || (len == 4 && c == 0xf4 && next >= 0x90)) {
      return false;
    }
    i += len;
  }
  return true;
}

// A value of type string: the backslash is the only character to escape in a path
// that passed writableText.
std::string stringValue(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Replaces the value of `key` in `entry`; a key that is missing is added after the
// group line, so the result never depends on the installed file's order.
std::string withKey(const std::string& entry, std::string_view key, std::string_view value) {
  std::string prefix = "\n";
  prefix.append(key).append("=");
  std::string out;
  if (const auto at = entry.find(prefix); at != std::string::npos) {
    out.append(entry, 0, at + prefix.size()).append(value);
    if (const auto end = entry.find('\n', at + 1); end != std::string::npos) out.append(entry, end);
    return out;
  }
  const auto group = std::min(entry.find('\n'), entry.size());
  return out.append(entry, 0, group).append(prefix).append(value).append(entry, group);
}

// Writes `data` to `path` unless it already holds exactly that.
base::Error refreshFile(const fs::path& path, std::string_view data) {
  if (auto now = base::readFile(path, data.size() + 1); now && *now == data) return {};
  if (auto err = base::makeFolders(path.parent_path(), 0700)) return err;
  return base::writeFileAtomic(path, data, 0644);
}

}  // namespace

std::string execArgument(std::string_view arg) {
  if (!writableText(arg)) return {};
  // Inside double quotes only these four stay special; their backslashes are then
  // doubled again by the string escaping that is undone first when the entry is read.
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : stringValue(quoted)) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

base::Result<std::string> portableEntryText(const std::string& executable) {
  const std::string exec = execArgument(executable);
  if (!executable.starts_with('/') || exec.empty()) {
    return base::fail(base::Error("Der Pfad des Launchers lässt sich nicht in einen Menüeintrag schreiben: " +
                                  base::quote(executable)));
  }
  std::string entry(desktopEntryText());
  return withKey(withKey(entry, "TryExec", stringValue(executable)), "Exec", exec);
}

std::string userDataHome() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return {};
  return (fs::path(home) / ".local/share").string();
}

base::Error refreshPortableEntry(const std::string& executable, const std::string& dataHome) {
  auto entry = portableEntryText(executable);
  if (!entry) return entry.error();
  // Icons first: a new entry never names an icon that is not there yet.
  const fs::path icons = fs::path(dataHome) / "icons/hicolor";
  for (const auto& icon : themeIcons()) {
    if (auto err = refreshFile(icons / icon.path, icon.data)) return err;
  }
  return refreshFile(fs::path(dataHome) / "applications" / (std::string(build::kInstanceID) + ".desktop"), *entry);
}

}  // namespace launcher::desktop
