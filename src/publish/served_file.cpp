#include "publish/served_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
    // Before the file system is asked, so the answer says nothing about what is there.
    if (seg.starts_with('.')) return base::fail(forbidden(requestPath, "versteckter Name (beginnt mit \".\")"));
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
  if (hasHiddenElement(std::string_view(real->native()).substr(prefix.size()))) {
    return base::fail(forbidden(requestPath, "führt zu einem versteckten Namen (beginnt mit \".\")"));
  }

  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::fail(forbidden(requestPath, std::generic_category().message(errno)));
  if (S_ISDIR(st.st_mode)) return base::fail(notFound(requestPath));
  if (!S_ISREG(st.st_mode)) return base::fail(forbidden(requestPath, "keine reguläre Datei"));
  // By content, not by name: a key copied under any name stays a key.
  if (holdsPrivateKey(fd.get())) return base::fail(forbidden(requestPath, "enthält einen privaten Schlüssel"));
  return ServedFile{std::move(fd), static_cast<std::int64_t>(st.st_size), st.st_mtim,
                    static_cast<std::uint64_t>(st.st_ino)};
}

bool hasHiddenElement(std::string_view path) {
  for (std::size_t start = 0; start < path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start).starts_with('.')) return true;
    start = end + 1;
  }
  return false;
}

bool holdsPrivateKey(int fd) {
  char buf[4096];
  ssize_t n;
  do {
    n = ::pread(fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  std::string_view text(buf, static_cast<std::size_t>(n));
  text = text.substr(0, text.find('\0'));
  constexpr std::string_view kBlank = " \t\r";
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    line.remove_prefix(std::min(line.size(), line.find_first_not_of(kBlank)));
    line.remove_suffix(line.size() - (line.find_last_not_of(kBlank) + 1));
    if (line.starts_with("-----BEGIN ") && line.ends_with("-----") &&
        line.find("PRIVATE KEY") != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

int servedStatus(const base::Error& err) {
  return base::isNotExist(err) ? 404 : 403;
}

}  // namespace publish
