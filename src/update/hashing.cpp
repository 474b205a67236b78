#include "update/hashing.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "update/install.h"

namespace update {

namespace fs = std::filesystem;

Sha256::Sha256() : md_(EVP_MD_CTX_new()) {
  reset();
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(md_);
}

void Sha256::reset() {
  ok_ = md_ != nullptr && EVP_DigestInit_ex(md_, EVP_sha256(), nullptr) == 1;
}

void Sha256::add(const void* data, std::size_t len) {
  if (ok_ && len > 0) ok_ = EVP_DigestUpdate(md_, data, len) == 1;
}

std::optional<Sha256Digest> Sha256::finish() {
  Sha256Digest d{};
  unsigned int len = 0;
  if (!ok_ || EVP_DigestFinal_ex(md_, d.data(), &len) != 1 || len != d.size()) return std::nullopt;
  return d;
}

std::optional<Sha256Digest> hashFile(int fd, std::uint64_t size, const std::function<bool(std::uint64_t)>& onRead) {
  auto buffer = std::make_unique<char[]>(kHashBuffer);
  Sha256 sha;
  std::uint64_t read = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buffer.get(), kHashBuffer, static_cast<off_t>(read));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    read += static_cast<std::uint64_t>(n);
    if (read > size || (onRead && !onRead(static_cast<std::uint64_t>(n)))) return std::nullopt;
    sha.add(buffer.get(), static_cast<std::size_t>(n));
  }
  if (read != size) return std::nullopt;
  return sha.finish();
}

std::vector<InstalledFile> scanInstalled(const fs::path& root) {
  std::vector<InstalledFile> files;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code typeEc;
    const auto status = it->symlink_status(typeEc);
    if (typeEc || status.type() != fs::file_type::regular) continue;
    std::string rel = it->path().lexically_relative(root).generic_string();
    if (IsLauncherMarker(rel)) continue;
    const auto size = it->file_size(typeEc);
    if (typeEc) continue;
    files.push_back({std::move(rel), size});
  }
  return files;
}

}  // namespace update
