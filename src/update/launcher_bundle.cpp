#include "update/launcher_bundle.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "base/app_folder.h"
#include "base/quote.h"

namespace update {
namespace {

// A listing of what an archive held at its top instead, short enough for one message.
std::string topNames(const fs::path& unpacked) {
  constexpr std::size_t kShown = 5;
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(unpacked, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (names.empty()) return "Archiv ist leer";
  std::sort(names.begin(), names.end());
  std::string out = "gefunden: ";
  for (std::size_t i = 0; i < std::min(names.size(), kShown); ++i) {
    if (i > 0) out += ", ";
    out += base::quoteShort(names[i]);
  }
  if (names.size() > kShown) out += fmt::format(" und {} weitere", names.size() - kShown);
  return out;
}

// One program of the bundle: a regular file, reached without following a link, and
// when `executable` one its owner may run. `what` names it for the user.
base::Error checkProgram(const fs::path& bundle, std::string_view inside, std::string_view what, bool executable) {
  const std::string shown = base::quote(fmt::format("{}/{}", kLauncherBundleName, inside));
  struct stat st {};
  if (::lstat((bundle / inside).c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) {
      // Kept as "does not exist" for callers that tell a missing part apart.
      return base::Error::withCode(fmt::format("{} {} fehlt im Archiv", what, shown),
                                   std::make_error_code(std::errc::no_such_file_or_directory));
    }
    return base::Error::fromErrno(err, fmt::format("{} {} prüfen", what, shown));
  }
  if (!S_ISREG(st.st_mode)) return base::Error(fmt::format("{} {} ist keine Datei", what, shown));
  if (executable && (st.st_mode & S_IXUSR) == 0) {
    return base::Error(fmt::format("{} {} ist nicht ausführbar", what, shown));
  }
  return {};
}

}  // namespace

base::Result<fs::path> CheckLauncherBundle(const fs::path& unpacked) {
  const fs::path bundle = unpacked / kLauncherBundleName;
  struct stat st {};
  if (::lstat(bundle.c_str(), &st) != 0) {
    const int err = errno;
    if (err != ENOENT) {
      return base::fail(base::Error::fromErrno(err, fmt::format("{} prüfen", base::quote(kLauncherBundleName))));
    }
    return base::fail(base::Error::withCode(
        fmt::format("kein Ordner {} auf oberster Ebene ({})", base::quote(kLauncherBundleName), topNames(unpacked)),
        std::make_error_code(std::errc::no_such_file_or_directory)));
  }
  if (!S_ISDIR(st.st_mode)) {
    return base::fail(
        base::Error(fmt::format("{} auf oberster Ebene ist kein Ordner", base::quote(kLauncherBundleName))));
  }
  if (auto err = checkProgram(bundle, base::app_folder::kLauncherExecutable, "Launcher-Programm", true)) {
    return base::fail(err);
  }
  if (auto err = checkProgram(bundle, kBundledUpdater, "Update-Helfer", false)) return base::fail(err);
  return bundle;
}

}  // namespace update
