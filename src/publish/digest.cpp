#include "publish/digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "base/files.h"

namespace publish {
namespace {

FileDigest digestOf(const unsigned char* digest, unsigned int len, std::int64_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  FileDigest d;
  d.size = size;
  for (unsigned int i = 0; i < len; ++i) {
    d.sha256 += kHex[digest[i] >> 4];
    d.sha256 += kHex[digest[i] & 0xf];
  }
  return d;
}

}  // namespace

base::Result<FileDigest> digestFile(const std::filesystem::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return base::fail(base::pathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::fail(base::pathError("stat", path, errno));
  // A FIFO or device would block or never end; a folder cannot be read at all.
  if (!S_ISREG(st.st_mode)) return base::fail(base::Error(path.string() + ": keine reguläre Datei"));

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    return base::fail(base::Error("SHA-256 nicht verfügbar"));
  }
  std::vector<unsigned char> buf(1 << 20);
  std::int64_t size = 0;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::pathError("read", path, errno));
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(n));
    size += n;
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int outLen = 0;
  EVP_DigestFinal_ex(md.get(), out, &outLen);
  return digestOf(out, outLen, size);
}

FileDigest digestBytes(std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int outLen = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &outLen, EVP_sha256(), nullptr);
  return digestOf(out, outLen, static_cast<std::int64_t>(bytes.size()));
}

}  // namespace publish
