/*
 * Finds the launcher's own path and the user's home and settings folders from the process and its
 * environment, turns paths a user typed or pasted into absolute clean ones, and decides whether a
 * folder may receive the client. checkInstallTarget first stats the folder. A missing folder only
 * needs a writable parent. An existing one must be a directory that is empty apart from ignorable
 * entries or already holds an installation. After that, ensureWritableParent creates the parent
 * and proves it writable with a probe file.
 */
#include "launcher/core/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <random>

#include "base/files.h"
#include "base/paths.h"
#include "base/text.h"
#include "update/archive.h"
#include "update/install.h"

namespace launcher {

namespace {

// Unset and empty come out the same, so callers test only for an empty string.
std::string getenvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

base::Result<std::string> currentDir() {
  std::string buf(PATH_MAX, '\0');
  if (::getcwd(buf.data(), buf.size()) == nullptr) return base::fail(base::Error::fromErrno(errno, "getwd"));
  // getcwd writes a NUL-terminated path into the fixed buffer; cutting at the first NUL drops the
  // unused tail.
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

std::string randomDigits() {
  // One generator per thread, seeded once from random_device. The remainder keeps the number below
  // 10^10, so it has at most ten digits.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::to_string(rng() % 10000000000ULL);
}

}  // namespace

std::string joinPath(std::string_view a, std::string_view b) {
  // An empty side gives the other side cleaned, so no stray slash is added; joinPath("/home/p/",
  // ".config") gives "/home/p/.config".
  if (a.empty()) return base::cleanSlashPath(b);
  if (b.empty()) return base::cleanSlashPath(a);
  return base::cleanSlashPath(std::string(a) + "/" + std::string(b));
}

base::Result<std::string> launcherExecutable() {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  // readlink does not terminate the text. A length equal to the buffer size means the target may
  // have been cut short, so that length is refused as well.
  if (n < 0 || static_cast<std::size_t>(n) >= buf.size()) {
    base::Error cause =
        n < 0 ? base::Error::fromErrno(errno, "readlink /proc/self/exe") : base::Error("cannot find executable path");
    return base::fail(base::Error::wrap("Launcher-Pfad bestimmen", cause));
  }
  buf.resize(static_cast<std::size_t>(n));
  if (!buf.starts_with('/')) {
    auto cwd = currentDir();
    if (!cwd) return base::fail(base::Error::wrap("Launcher-Pfad bestimmen", cwd.error()));
    buf = joinPath(*cwd, buf);
  }
  return base::cleanSlashPath(buf);
}

base::Result<std::string> homeDir() {
  std::string home = getenvOrEmpty("HOME");
  if (home.empty()) return base::fail(base::Error("$HOME is not defined"));
  return home;
}

base::Result<std::string> userConfigDir() {
  std::string xdg = getenvOrEmpty("XDG_CONFIG_HOME");
  if (xdg.starts_with('/')) return xdg;
  std::string home = getenvOrEmpty("HOME");
  if (home.empty()) {
    return base::fail(base::Error("Konfigurationsordner unbekannt: weder $XDG_CONFIG_HOME noch $HOME ist gesetzt"));
  }
  return joinPath(home, ".config");
}

std::string unescapeShell(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool escaped = false;
  // Byte-wise is exact: a backslash byte never occurs inside a multi-byte UTF-8
  // sequence, so "the next character" is copied whole either way.
  for (char c : text) {
    if (!escaped && c == '\\') {
      escaped = true;
      continue;
    }
    escaped = false;
    out += c;
  }
  return out;
}

base::Result<std::string> normalizePath(std::string_view input, std::string_view base) {
  std::string text(base::trim(input, base::kUnicodeSpace));
  // Quotes come off only when the same mark opens and closes a text of two or more characters, so
  // a lone quote or 'mixed" stays part of the name.
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front()) {
    text = text.substr(1, text.size() - 2);
  }
  // Escapes are removed after the quotes, so "\~/x" becomes "~/x", which the next step then
  // expands.
  if (text.find('\\') != std::string::npos) text = unescapeShell(text);
  if (text == "~" || text.starts_with("~/")) {
    auto home = homeDir();
    if (!home) return base::fail(base::Error::wrap("Home-Verzeichnis bestimmen", home.error()));
    // The part after the tilde keeps its leading slash, so "~/Games" joins as home plus "/Games".
    text = joinPath(*home, std::string_view(text).substr(1));
  }
  // This check comes after quotes and escapes are gone, so '""' and a lone backslash both end up
  // empty here.
  if (text.empty()) return base::fail(base::Error("leerer Pfad"));
  // With an empty base the text stays relative, and absolutePath completes it from the working
  // folder.
  if (!text.starts_with('/')) text = joinPath(base, text);
  auto absolute = base::absolutePath(text);
  // Worded as currentDir words a working folder that cannot be had.
  if (!absolute) return base::fail(base::Error::fromCode(absolute.error().code(), "getwd"));
  return absolute;
}

base::Result<bool> isEmptyDir(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return base::fail(base::Error::wrap(fmt::format("{} lesen", dir), base::pathError("open", dir, errno)));
  for (;;) {
    // readdir returns null both at the end and on failure, so errno is cleared first to tell the
    // two apart.
    errno = 0;
    dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) {
        return base::fail(base::Error::wrap(fmt::format("{} lesen", dir), base::pathError("readdirent", dir, errno)));
      }
      return true;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // Names are matched exactly, so a lower-case ".ds_store" counts as real content.
    if (std::ranges::find(kIgnorableEntries, name) == std::end(kIgnorableEntries)) return false;
  }
}

base::Error ensureWritableParent(const std::string& dir) {
  std::string parent = parentDir(dir);
  if (auto err = base::makeFolders(parent)) return base::Error::wrap(fmt::format("Ordner {} anlegen", parent), err);
  std::string probe;
  base::UniqueFd fd;
  // O_EXCL refuses an existing name, so a collision only draws new digits. After 100 collisions
  // the error is reported as EEXIST; any other open failure ends the check at once.
  for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
    probe = joinPath(parent, std::string(update::kWriteCheckPrefix) + randomDigits());
    fd = base::UniqueFd(::open(probe.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd && errno != EEXIST) {
      return base::Error::wrap(fmt::format("keine Schreibrechte in {}", parent), base::pathError("open", probe, errno));
    }
  }
  if (!fd) {
    return base::Error::wrap(fmt::format("keine Schreibrechte in {}", parent), base::pathError("open", probe, EEXIST));
  }
  (void)fd.close(probe);
  // Gone already is fine: a sweep of leftovers beside the install folder may have taken it.
  if (::unlink(probe.c_str()) != 0 && errno != ENOENT) return base::pathError("remove", probe, errno);
  return {};
}

base::Error checkInstallTarget(const std::string& dir) {
  struct stat st {};
  // Only a missing folder skips straight to the parent check. Any other stat failure, such as
  // ENOTDIR, keeps its code under the "prüfen" wrapper.
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return base::Error::wrap(fmt::format("{} prüfen", dir), base::pathError("stat", dir, errno));
    return ensureWritableParent(dir);
  }
  if (!S_ISDIR(st.st_mode)) return base::Error(fmt::format("{} ist eine Datei, kein Ordner", dir));
  if (!update::HasInstallation(dir)) {
    auto empty = isEmptyDir(dir);
    if (!empty) return empty.error();
    if (!*empty) {
      return base::Error(fmt::format(
          "{} ist nicht leer und enthält keine ORVN-Installation. Bitte einen leeren oder neuen Ordner wählen, "
          "zum Beispiel {}",
          dir, joinPath(dir, "client")));
    }
  }
  return ensureWritableParent(dir);
}

}  // namespace launcher
