#include "update/install.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/files.h"
#include "base/quote.h"
#include "update/archive.h"

namespace update {

namespace {

constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

std::string_view trimSpace(std::string_view s) {
  auto first = s.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(kWhiteSpace);
  return s.substr(first, last - first + 1);
}

}  // namespace

bool HasInstallation(const fs::path& folder) {
  struct stat st;
  return ::stat((folder / kVersionMarker).c_str(), &st) == 0;
}

std::string InstalledVersion(const fs::path& folder) {
  auto content = base::readFile(folder / kVersionMarker);
  if (!content) return std::string(kNoVersion);
  return std::string(trimSpace(*content));
}

base::Result<fs::path> ExecutablePath(const fs::path& folder, std::string_view relative) {
  if (relative.empty()) return base::fail(base::Error("Client-Artefakt enthält keinen ausführbaren Pfad"));
  std::error_code ec;
  fs::path absolute = fs::absolute(folder, ec);
  if (ec) return base::fail(base::Error::fromCode(ec, "abs " + folder.string()));
  std::string root = cleanSlashPath(absolute.string());
  // Joined as text so that a leading "/" in `relative` cannot replace the folder.
  std::string joined = cleanSlashPath(root + "/" + cleanSlashPath(relative));
  bool inside = joined == root || (root == "/" ? joined.starts_with('/') : joined.starts_with(root + "/"));
  if (!inside) return base::fail(base::Error(fmt::format("unsicherer Client-Pfad {}", base::quote(relative))));
  return fs::path(joined);
}

}  // namespace update
