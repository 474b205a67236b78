#include "update/signature.h"

#include <openssl/evp.h>

#include <memory>
#include <optional>

#include <fmt/format.h>

namespace update {
namespace {

template <std::size_t N>
std::string encode(const std::array<unsigned char, N>& bytes) {
  std::string out((N + 2) / 3 * 4 + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(N));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Strict base64 of exactly N bytes: the standard alphabet, padding only at the end.
template <std::size_t N>
std::optional<std::array<unsigned char, N>> decodeBase64(std::string_view text) {
  constexpr std::size_t encoded = (N + 2) / 3 * 4;
  if (text.size() != encoded) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                       c == '/';
    const bool pad = c == '=' && i >= encoded - (3 - N % 3) % 3;
    if (!alpha && !pad) return std::nullopt;
  }
  unsigned char out[encoded / 4 * 3];
  if (EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size())) < 0) {
    return std::nullopt;
  }
  std::array<unsigned char, N> bytes{};
  std::copy_n(out, N, bytes.begin());
  // The padding bits must be zero, or two texts would decode to the same bytes.
  if (encode(bytes) != text) return std::nullopt;
  return bytes;
}

class SignatureBody : public ResponseHandler {
 public:
  base::Error onResponse(const Response& r) override {
    if (r.status != 200) refusal = statusError(r);
    return refusal;
  }
  base::Error onBody(std::string_view chunk) override {
    if (body.size() + chunk.size() > kSignatureFileLimit) {
      return base::Error(fmt::format("Signaturdatei ist größer als {} Bytes", kSignatureFileLimit));
    }
    body.append(chunk);
    return {};
  }
  base::Error refusal;  // the answer, when it was not the file
  std::string body;
};

base::Error notSigned(const base::Error& why) { return base::Error::wrap(kNotSignedMessage, why); }

}  // namespace

base::Result<std::vector<PublicKey>> parsePublicKeys(std::string_view text) {
  std::vector<PublicKey> keys;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find_first_of(" \t\n,;", at);
    const std::string_view word = text.substr(at, end == std::string_view::npos ? text.npos : end - at);
    if (!word.empty()) {
      auto key = decodeBase64<32>(word);
      if (!key) return base::fail(base::Error(fmt::format("ungültiger öffentlicher Schlüssel {}", word)));
      keys.push_back(*key);
    }
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return keys;
}

base::Result<Signature> parseSignature(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.ends_with('\r')) text.remove_suffix(1);
  auto signature = decodeBase64<64>(text);
  if (!signature) return base::fail(base::Error("Signaturdatei ist keine Base64-Zeile mit 64 Bytes"));
  return *signature;
}

bool verifiedByAny(const std::vector<PublicKey>& keys, std::string_view message, const Signature& signature) {
  for (const auto& key : keys) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!pkey || !md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) continue;
    if (EVP_DigestVerify(md.get(), signature.data(), signature.size(),
                         reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1) {
      return true;
    }
  }
  return false;
}

std::string signatureURL(std::string_view manifestURL) {
  // The signature sits beside the manifest: its path plus ".sig", query kept.
  const std::size_t end = manifestURL.find_first_of("?#");
  std::string url(manifestURL.substr(0, end));
  url += ".sig";
  if (end != std::string_view::npos) url += manifestURL.substr(end);
  return url;
}

base::Error VerifyReleaseSignature(const base::Context& ctx, HttpClient& http, std::string_view manifestURL,
                                   std::string_view manifestBytes, const std::vector<PublicKey>& keys) {
  const std::string url = signatureURL(manifestURL);
  auto request = Request::get(url);
  if (!request) return notSigned(request.error());
  SignatureBody body;
  if (auto err = http.send(ctx, *request, body)) {
    return notSigned(base::Error::wrap("Signatur laden", body.refusal ? body.refusal : err));
  }
  auto signature = parseSignature(body.body);
  if (!signature) return notSigned(signature.error());
  if (!verifiedByAny(keys, manifestBytes, *signature)) {
    return notSigned(base::Error("Signatur passt zu keinem Schlüssel dieses Launchers", base::ErrorCode::integrity));
  }
  return {};
}

std::string encodePublicKey(const PublicKey& key) { return encode(key); }
std::string encodeSignature(const Signature& signature) { return encode(signature); }

}  // namespace update
