#include "publish/served_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "base/quote.h"
#include "publish/opened_path.h"

namespace publish {
namespace {

base::Error forbidden(std::string_view path, std::string_view why) {
  return base::Error::withCode(base::quoteShort(path) + ": " + std::string(why),
                               std::make_error_code(std::errc::permission_denied));
}

base::Error notFound(std::string_view path) {
  return base::Error::withCode(base::quoteShort(path) + ": nicht gefunden",
                               std::make_error_code(std::errc::no_such_file_or_directory));
}

}  // namespace

base::Result<ServedRoot> openServedRoot(const std::filesystem::path& dir) {
  ServedRoot root;
  root.fd = base::UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.fd) return base::fail(base::pathError("open", dir, errno));
  auto real = openedPath(root.fd.get());
  if (!real) return base::fail(real.error());
  root.path = std::move(*real);
  return root;
}

base::Result<ServedFile> openServedFile(const ServedRoot& root, std::string_view requestPath) {
  if (requestPath.find('\0') != std::string_view::npos) return base::fail(forbidden(requestPath, "ungültiger Pfad"));
  std::string rel;
  std::size_t start = 0;
  while (start <= requestPath.size()) {
    std::size_t end = requestPath.find('/', start);
    if (end == std::string_view::npos) end = requestPath.size();
    std::string_view seg = requestPath.substr(start, end - start);
    start = end + 1;
    if (seg.empty() || seg == ".") continue;
    // Refused outright, even where it would stay inside: no request needs it.
    if (seg == "..") return base::fail(forbidden(requestPath, "\"..\" ist nicht erlaubt"));
    if (!rel.empty()) rel += '/';
    rel += seg;
  }
  if (rel.empty()) return base::fail(notFound(requestPath));

  // O_NONBLOCK: opening a FIFO must not hang the server; regular files ignore it.
  base::UniqueFd fd(::openat(root.fd.get(), rel.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT || errno == ENOTDIR) return base::fail(notFound(requestPath));
    return base::fail(forbidden(requestPath, std::generic_category().message(errno)));
  }
  // Links are allowed as long as the file they reach lies inside the root; asking
  // the descriptor (not the name) leaves no gap between check and use.
  auto real = openedPath(fd.get());
  if (!real) return base::fail(forbidden(requestPath, real.error().text()));
  const std::string prefix = root.path.string() + (root.path.string().ends_with('/') ? "" : "/");
  if (!real->string().starts_with(prefix)) return base::fail(forbidden(requestPath, "liegt außerhalb des Ordners"));

  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::fail(forbidden(requestPath, std::generic_category().message(errno)));
  if (S_ISDIR(st.st_mode)) return base::fail(notFound(requestPath));
  if (!S_ISREG(st.st_mode)) return base::fail(forbidden(requestPath, "keine reguläre Datei"));
  return ServedFile{std::move(fd), static_cast<std::int64_t>(st.st_size), st.st_mtim,
                    static_cast<std::uint64_t>(st.st_ino)};
}

int servedStatus(const base::Error& err) {
  return base::isNotExist(err) ? 404 : 403;
}

}  // namespace publish
