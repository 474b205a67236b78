/*
 * Creates an Ed25519 release key with OpenSSL, writes its private half as PEM to a new file and
 * returns the public half through update::encodePublicKey. It signs a message with such a key
 * file, but first refuses a file whose group or other permission bits are set. It also finds the
 * nearest folder holding a manifest.json for the key-placement warning. Each OpenSSL object sits
 * in a unique_ptr with its matching free function, so every early return releases it.
 */
#include "publish/signing.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "base/files.h"
#include "update/signature.h"

namespace publish {
namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

// A private key is a few hundred bytes; a larger file is not one of ours.
constexpr std::size_t kKeyFileLimit = 16 * 1024;

}  // namespace

base::Result<std::string> generateReleaseKey(const std::filesystem::path& path) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                  EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    return base::fail(base::Error("Schlüssel erzeugen fehlgeschlagen"));
  }
  // The key is owned only once keygen has succeeded, so the failure paths below free it.
  PKey key(raw, EVP_PKEY_free);
  update::PublicKey pub{};
  // len goes in as the buffer size and comes back as the bytes written.
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1) {
    return base::fail(base::Error("öffentlichen Schlüssel lesen fehlgeschlagen"));
  }
  Bio mem(BIO_new(BIO_s_mem()), BIO_free);
  if (!mem || PEM_write_bio_PrivateKey(mem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return base::fail(base::Error("Schlüssel kodieren fehlgeschlagen"));
  }
  char* data = nullptr;
  // data points into the BIO's own buffer and stays valid only while mem lives, which covers the
  // write below.
  const long size = BIO_get_mem_data(mem.get(), &data);

  // O_EXCL keeps an existing key from being overwritten, and O_NOFOLLOW refuses a link at the
  // path.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    if (errno == EEXIST) return base::fail(base::Error(fmt::format("{} existiert bereits; nichts überschrieben", path.string())));
    return base::fail(base::pathError("open", path, errno));
  }
  auto err = base::writeAll(fd.get(), std::string_view(data, static_cast<std::size_t>(size)), path);
  if (!err) err = fd.close(path);
  // A partly written key file is removed, so a retry with the same path does not stop at EEXIST.
  if (err) {
    ::unlink(path.c_str());
    return base::fail(err);
  }
  return update::encodePublicKey(pub);
}

base::Result<std::string> signWithKeyFile(const std::filesystem::path& keyFile, std::string_view message) {
  struct stat st {};
  if (::stat(keyFile.c_str(), &st) != 0) return base::fail(base::pathError("stat", keyFile, errno));
  // Any group or other bit refuses the file: mode 0640 leaves 040 and fails, while 0600 passes.
  if ((st.st_mode & 077) != 0) {
    return base::fail(base::Error(fmt::format(
        "Schlüsseldatei {} ist für andere lesbar (Rechte {:03o}); bitte mit \"chmod 600\" schützen", keyFile.string(),
        st.st_mode & 0777)));
  }
  auto pem = base::readFile(keyFile, kKeyFileLimit);
  if (!pem) return base::fail(pem.error());
  Bio mem(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())), BIO_free);
  PKey key(mem ? PEM_read_bio_PrivateKey(mem.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
  // A readable key of another type, such as RSA, is refused here as well.
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    return base::fail(base::Error(fmt::format("{} enthält keinen privaten Ed25519-Schlüssel", keyFile.string())));
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  update::Signature sig{};
  std::size_t len = sig.size();
  // Ed25519 signs in one call with no separate digest, so the digest argument is null.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), sig.data(), &len, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1) {
    return base::fail(base::Error("Manifest signieren fehlgeschlagen"));
  }
  return update::encodeSignature(sig);
}

std::optional<std::filesystem::path> releaseFolderAround(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::weakly_canonical(std::filesystem::absolute(file, ec), ec).parent_path();
  if (ec) return std::nullopt;
  for (;;) {
    // An error while checking counts as no manifest, and the search goes on upward.
    if (std::filesystem::is_regular_file(dir / "manifest.json", ec)) return dir;
    // For /a/b/k.pem this checks /a/b, then /a, then /, and ends at the root.
    if (!dir.has_relative_path()) return std::nullopt;
    dir = dir.parent_path();
  }
}

std::string keyInReleaseFolderWarning(const std::filesystem::path& key, const std::filesystem::path& releaseFolder) {
  return fmt::format(
      "Warnung: der private Schlüssel {} liegt im Release-Ordner {} (dort liegt ein manifest.json). "
      "\"orvn-publish serve\" liefert ihn nicht aus, jeder andere Server und jede Kopie des Ordners aber schon; "
      "bitte außerhalb des Ordners aufbewahren.\n",
      key.string(), releaseFolder.string());
}

}  // namespace publish
