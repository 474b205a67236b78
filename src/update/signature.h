// Release signatures: an Ed25519 signature of the manifest's exact bytes, published
// beside it as "<manifest>.sig" in base64, checked against keys built into the launcher.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "update/http.h"

namespace update {

// A signature file is one base64 line; anything longer is not one.
inline constexpr std::size_t kSignatureFileLimit = 512;
inline constexpr char kNotSignedMessage[] = "Das Release ist nicht vom Herausgeber signiert";

using PublicKey = std::array<unsigned char, 32>;
using Signature = std::array<unsigned char, 64>;

// Base64 keys separated by blanks, commas or semicolons; every one must be 32 bytes.
base::Result<std::vector<PublicKey>> parsePublicKeys(std::string_view text);
// One base64 line of 64 bytes, a final line break allowed.
base::Result<Signature> parseSignature(std::string_view text);
// Whether one of `keys` signed exactly `message`.
bool verifiedByAny(const std::vector<PublicKey>& keys, std::string_view message, const Signature& signature);

// The address of the signature beside the manifest at `manifestURL`.
std::string signatureURL(std::string_view manifestURL);

// Fetches the signature of the manifest at `manifestURL` with the manifest's own
// client and context, and accepts `manifestBytes` only when one of `keys` signed
// them. Every refusal reads "Das Release ist nicht vom Herausgeber signiert: …".
base::Error VerifyReleaseSignature(const base::Context& ctx, HttpClient& http, std::string_view manifestURL,
                                   std::string_view manifestBytes, const std::vector<PublicKey>& keys);

// The key pair's public half as one base64 line, for the build setting.
std::string encodePublicKey(const PublicKey& key);
std::string encodeSignature(const Signature& signature);

}  // namespace update
