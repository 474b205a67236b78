#include "update/signature.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>

#include "support/error_matchers.h"
#include "support/loopback_server.h"
#include "update/source.h"

namespace update {
namespace {

using testing::HasSubstr;
using testing::StartsWith;
using testing_support::FailedWithCode;
using testing_support::Succeeded;

// A key pair made for the test, and signatures made with it.
class TestKey {
 public:
  TestKey() {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                    EVP_PKEY_CTX_free);
    EVP_PKEY* raw = nullptr;
    EXPECT_EQ(EVP_PKEY_keygen_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_keygen(ctx.get(), &raw), 1);
    key_.reset(raw);
    std::size_t len = pub_.size();
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(key_.get(), pub_.data(), &len), 1);
  }
  const PublicKey& publicKey() const { return pub_; }
  Signature sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    Signature sig{};
    std::size_t len = sig.size();
    EXPECT_EQ(EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key_.get()), 1);
    EXPECT_EQ(EVP_DigestSign(md.get(), sig.data(), &len, reinterpret_cast<const unsigned char*>(message.data()),
                             message.size()),
              1);
    return sig;
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
  PublicKey pub_{};
};

TEST(ReleaseSignature, KeysAndSignaturesAreStrictBase64) {
  TestKey a, b;
  const std::string keyA = encodePublicKey(a.publicKey());
  ASSERT_EQ(keyA.size(), 44u);
  auto keys = parsePublicKeys(" " + keyA + ";" + encodePublicKey(b.publicKey()) + "\n");
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ(keys->size(), 2u);
  EXPECT_EQ(parsePublicKeys("")->size(), 0u);

  EXPECT_TRUE(parsePublicKeys(std::string(42, 'A') + "E=").has_value());
  // "B" sets a bit past the 32 bytes: another text for the same key, so refused.
  for (const std::string& bad : {keyA.substr(0, 43), keyA + "A", std::string(44, '*'), std::string(42, 'A') + "B="}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parsePublicKeys(bad).has_value());
  }

  const std::string sig = encodeSignature(a.sign("manifest"));
  EXPECT_TRUE(parseSignature(sig + "\n").has_value());
  EXPECT_TRUE(parseSignature(sig + "\r\n").has_value());
  for (const std::string& bad : {sig.substr(0, 80), sig + "\n\n", std::string("kein base64!"), sig + sig}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseSignature(bad).has_value());
  }
}

TEST(ReleaseSignature, VerifiesExactBytesWithAnyTrustedKey) {
  TestKey a, b, stranger;
  const std::string manifest = R"({"schema_version": 1})";
  const Signature byA = a.sign(manifest);
  EXPECT_TRUE(verifiedByAny({a.publicKey()}, manifest, byA));
  EXPECT_TRUE(verifiedByAny({b.publicKey(), a.publicKey()}, manifest, byA));  // rotation: old and new key
  EXPECT_FALSE(verifiedByAny({b.publicKey()}, manifest, byA));
  EXPECT_FALSE(verifiedByAny({}, manifest, byA));
  std::string changed = manifest;
  changed[5] ^= 1;
  EXPECT_FALSE(verifiedByAny({a.publicKey()}, changed, byA));
  EXPECT_FALSE(verifiedByAny({a.publicKey()}, manifest, stranger.sign(manifest)));
}

TEST(ReleaseSignature, AddressBesideTheManifest) {
  EXPECT_EQ(signatureURL("https://h/a/manifest.json"), "https://h/a/manifest.json.sig");
  EXPECT_EQ(signatureURL("http://h:8088/m.json?kanal=beta"), "http://h:8088/m.json.sig?kanal=beta");
}

// The signature fetched from a real server, with what can go wrong on the way.
TEST(ReleaseSignature, FetchedBesideTheManifest) {
  TestKey key, other;
  const std::string manifest = R"({"schema_version": 1, "client": {}})";
  std::string served = encodeSignature(key.sign(manifest)) + "\n";
  std::mutex mu;
  testing_support::LoopbackServer server;
  testing_support::LoopbackServer elsewhere;
  elsewhere.server().Get("/m.json.sig", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu);
    res.set_content(served, "text/plain");
  });
  elsewhere.start();
  server.server().Get("/m.json.sig", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu);
    if (served == "umleiten") {
      res.set_redirect(elsewhere.url("/m.json.sig"));
    } else if (served == "fehlt") {
      res.status = 404;
    } else if (served == "langsam") {
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
      res.set_content(encodeSignature(key.sign(manifest)), "text/plain");
    } else {
      res.set_content(served, "text/plain");
    }
  });
  server.start();
  const std::string url = server.url("/m.json");

  using enum base::ErrorCode;
  struct Case {
    std::string name, body, manifest;
    std::vector<PublicKey> keys;
    bool lan;
    std::string error;  // empty: verified
    base::ErrorCode code = unknown;
  } cases[] = {
      {"signed", served, manifest, {key.publicKey()}, false, ""},
      {"either of two keys", served, manifest, {other.publicKey(), key.publicKey()}, true, ""},
      {"changed after signing", served, manifest + " ", {key.publicKey()}, false, "zu keinem Schlüssel", integrity},
      {"signed by another key", served, manifest, {other.publicKey()}, false, "zu keinem Schlüssel", integrity},
      {"missing", "fehlt", manifest, {key.publicKey()}, false, "Signatur laden: HTTP 404 Not Found", notFound},
      {"too large", std::string(4096, 'A'), manifest, {key.publicKey()}, false, "größer als 512 Bytes"},
      {"not base64", "das ist keine Signatur", manifest, {key.publicKey()}, false, "keine Base64-Zeile"},
      {"for another manifest",
       encodeSignature(key.sign("{}")),
       manifest,
       {key.publicKey()},
       false,
       "zu keinem Schlüssel",
       integrity},
      {"redirected off the LAN server", "umleiten", manifest, {key.publicKey()}, true, "LAN-only"},
      {"past the deadline", "langsam", manifest, {key.publicKey()}, false, "Zeitlimit", deadline},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      served = c.body;
    }
    auto http = SourceClient(url, c.lan);
    ASSERT_TRUE(http.has_value());
    auto [ctx, cancel] = base::withTimeout(base::Context::background(), std::chrono::milliseconds(300));
    auto err = VerifyReleaseSignature(ctx, **http, url, c.manifest, c.keys);
    cancel();
    if (c.error.empty()) {
      EXPECT_THAT(err, Succeeded());
    } else {
      EXPECT_THAT(err.text(), StartsWith(std::string(kNotSignedMessage) + ": "));
      EXPECT_THAT(err.text(), HasSubstr(c.error));
      EXPECT_THAT(err, FailedWithCode(c.code));
    }
  }
  server.stop();
  elsewhere.stop();
}

}  // namespace
}  // namespace update
