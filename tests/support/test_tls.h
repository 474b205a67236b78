// A certificate authority and server certificates made in the test, for TLS servers on
// loopback: trusted, expired, for another name, or from an authority nobody trusts.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/files.h"

namespace testing_support {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

// A server certificate with its key.
struct ServerCert {
  CertPtr cert;
  KeyPtr key;
};

class TestCA {
 public:
  // `name` becomes the authority's common name.
  explicit TestCA(const std::string& name = "Orvane Test CA") : key_(EVP_EC_gen("P-256")) {
    cert_ = make(name, key_.get(), nullptr, true, -3600, 86400);
  }

  // A certificate for `host` (an IP literal or a DNS name, put into subjectAltName),
  // valid from `notBefore` to `notAfter` seconds from now.
  ServerCert issue(const std::string& host, long notBefore = -3600, long notAfter = 86400) const {
    ServerCert out{nullptr, KeyPtr(EVP_EC_gen("P-256"))};
    out.cert = make(host, out.key.get(), this, false, notBefore, notAfter);
    return out;
  }

  // Writes the authority's certificate as PEM, for a client that is to trust it.
  std::filesystem::path writePEM(const std::filesystem::path& path) const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(bio.get(), cert_.get());
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    EXPECT_FALSE(base::writeFile(path, std::string_view(data, static_cast<std::size_t>(len))));
    return path;
  }

 private:
  static CertPtr make(const std::string& name, EVP_PKEY* key, const TestCA* issuer, bool ca, long notBefore,
                      long notAfter) {
    static long serial = 1;
    CertPtr c(X509_new());
    X509_set_version(c.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c.get()), ++serial);
    X509_gmtime_adj(X509_getm_notBefore(c.get()), notBefore);
    X509_gmtime_adj(X509_getm_notAfter(c.get()), notAfter);
    X509_set_pubkey(c.get(), key);
    X509_NAME* subject = X509_get_subject_name(c.get());
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(name.c_str()), -1,
                               -1, 0);
    X509* issuerCert = issuer ? issuer->cert_.get() : c.get();
    X509_set_issuer_name(c.get(), X509_get_subject_name(issuerCert));
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, issuerCert, c.get(), nullptr, nullptr, 0);
    auto add = [&](int nid, const std::string& value) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
      EXPECT_NE(ext, nullptr) << value;
      X509_add_ext(c.get(), ext, -1);
      X509_EXTENSION_free(ext);
    };
    if (ca) {
      add(NID_basic_constraints, "critical,CA:TRUE");
      add(NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
      const bool ip = name.find_first_not_of("0123456789.:") == std::string::npos;
      add(NID_subject_alt_name, (ip ? "IP:" : "DNS:") + name);
      add(NID_ext_key_usage, "serverAuth");
    }
    X509_sign(c.get(), issuer ? issuer->key_.get() : key, EVP_sha256());
    return c;
  }

  KeyPtr key_;
  CertPtr cert_;
};

}  // namespace testing_support
