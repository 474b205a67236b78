/*
 * Tests trust-store selection in two ways. One is a plain table run against trustStoreFor. The
 * other makes real transfers against a loopback TLS server whose certificate comes from an
 * authority made by the test. TrustEnv fixes all three variables for each case, so the host's own
 * settings cannot reach it. The fixture starts a TLS server and a plain server. Clients are made
 * while a TrustEnv is alive, and fetch sends a GET and checks the body. The failing cases check
 * the wording from checkStore and from trustStoreLoadError, and check that plain HTTP still works
 * under a broken store.
 */
#include "update/trust_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "support/error_matchers.h"
#include "support/loopback_server.h"
#include "support/run_process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_tls.h"
#include "update/http.h"

namespace update {
namespace {

using namespace std::chrono_literals;
using testing_support::FailedStartingWith;
using testing_support::FailedWith;
using testing_support::ScopedEnv;
using testing_support::Succeeded;

using Value = std::optional<std::string>;

// All three variables for one scope: the machine the tests run on may set any of
// them, and none of that may reach a case that did not ask for it.
struct TrustEnv {
  // Members are initialised in declaration order, bundle, file, dir, and each ScopedEnv lives
  // exactly as long as the TrustEnv.
  TrustEnv(Value bundle, Value file, Value dir)
      : bundle_(kCurlCaBundleVariable, std::move(bundle)),
        file_(kCertFileVariable, std::move(file)),
        dir_(kCertDirVariable, std::move(dir)) {}
  ScopedEnv bundle_, file_, dir_;
};

// In "CURL_CA_BUNDLE alone", SSL_CERT_FILE and SSL_CERT_DIR are set too, yet the expected dir is
// empty, because trustStoreFor returns right after reading the bundle.
TEST(TrustStoreTest, SettingFirstThenCurlsBundleThenOpenSSLsFileAndFolder) {
  struct Case {
    const char* name;
    std::string caFile;
    Value bundle, file, dir;
    TrustStore want;
  } cases[] = {
      {"nothing named", "", {}, {}, {}, {}},
      {"the setting hides every variable", "/set.pem", "/b.pem", "/f.pem", "/d", {.file = "/set.pem"}},
      {"CURL_CA_BUNDLE alone, as curl's tool reads it",
       "",
       "/b.pem",
       "/f.pem",
       "/d",
       {.file = "/b.pem", .fileVariable = "CURL_CA_BUNDLE"}},
      {"SSL_CERT_FILE and SSL_CERT_DIR together",
       "",
       {},
       "/f.pem",
       "/d",
       {.file = "/f.pem", .dir = "/d", .fileVariable = "SSL_CERT_FILE", .dirVariable = "SSL_CERT_DIR"}},
      {"SSL_CERT_DIR alone", "", {}, {}, "/d", {.dir = "/d", .dirVariable = "SSL_CERT_DIR"}},
      {"empty counts as unset", "", "", "/f.pem", "", {.file = "/f.pem", .fileVariable = "SSL_CERT_FILE"}},
      {"all empty", "", "", "", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The environment is built inside the loop, so each case's variables are in place while
    // trustStoreFor runs and are replaced before the next case.
    TrustEnv env(c.bundle, c.file, c.dir);
    const auto got = trustStoreFor(c.caFile);
    EXPECT_EQ(got.file, c.want.file);
    EXPECT_EQ(got.fileVariable, c.want.fileVariable);
    EXPECT_EQ(got.dir, c.want.dir);
    EXPECT_EQ(got.dirVariable, c.want.dirVariable);
  }
}

// Accepts any response and appends body chunks in the order they arrive. The empty Error returned
// from each handler is the success value, the same as checkTrustStore's.
struct Collect : ResponseHandler {
  std::string body;
  base::Error onResponse(const Response&) override { return {}; }
  base::Error onBody(std::string_view c) override {
    body += c;
    return {};
  }
};

// A TLS server on loopback whose certificate comes from an authority of the test's
// own, which no system store holds.
class PrivateAuthorityTest : public testing::Test {
 protected:
  // Both servers answer "/" with "ok", which is the body fetch compares against.
  void SetUp() override {
    auto serve = [](auto& srv) {
      srv.server().Get("/",
                       [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
      srv.start();
    };
    serve(tls_);
    serve(plain_);
  }

  // A client made under `env`; the variables are read when it is made.
  static std::shared_ptr<HttpClient> clientUnder(const TrustEnv&) {
    // Only the timeout is set. The trust store is left to whatever the caller's TrustEnv holds
    // while create runs.
    ClientSettings settings;
    settings.timeout = 10s;
    return HttpClient::create(settings);
  }

  // The body is checked only when the send succeeded. The error goes back so the caller's matcher
  // can check its exact wording.
  static base::Error fetch(HttpClient& client, const std::string& url) {
    auto request = Request::get(url);
    EXPECT_TRUE(request) << url;
    Collect got;
    auto err = client.send(base::Context::background(), *request, got);
    if (!err) {
      EXPECT_EQ(got.body, "ok");
    }
    return err;
  }

  testing_support::TempDir tmp_;
  testing_support::TestCA ca_;
  // This depends on tmp_ and ca_ being declared above it, because members are initialised in
  // declaration order.
  const std::filesystem::path caPEM_ = ca_.writePEM(tmp_ / "ca.pem");
  const testing_support::ServerCert cert_ = ca_.issue("127.0.0.1");
  // This borrows raw pointers from cert_. Since cert_ is declared first, it is built before tls_
  // and destroyed after it.
  testing_support::TlsLoopbackServer tls_{cert_.cert.get(), cert_.key.get()};
  testing_support::LoopbackServer plain_;
};

// "neither" must fail because no system store holds the test authority. In the third case
// SSL_CERT_FILE names a system bundle without it, so success shows that CURL_CA_BUNDLE is the one
// used.
TEST_F(PrivateAuthorityTest, TrustedWhenABundleVariableNamesTheAuthority) {
  struct Case {
    const char* name;
    Value bundle, file;
    bool trusted;
  } cases[] = {
      {"SSL_CERT_FILE", {}, caPEM_.string(), true},
      {"CURL_CA_BUNDLE", caPEM_.string(), {}, true},
      {"CURL_CA_BUNDLE over SSL_CERT_FILE", caPEM_.string(), "/etc/ssl/certs/ca-certificates.crt", true},
      {"neither: the system's store only", {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The temporary TrustEnv lives until the end of this full expression: set while the client is
    // made, then gone before the fetch.
    auto client = clientUnder(TrustEnv(c.bundle, c.file, {}));
    auto err = fetch(*client, tls_.url());
    if (c.trusted) {
      EXPECT_THAT(err, Succeeded());
    } else {
      EXPECT_THAT(err,
                  FailedStartingWith("GET " + tls_.url() + ": Zertifikat des Servers ist nicht vertrauenswürdig ("));
    }
  }
}

// `trusting` is made in a scope that ends before the fetches, and the variable is set again before
// them. The two results show that neither client reads the environment after it was made.
TEST_F(PrivateAuthorityTest, VariablesAreReadWhenTheClientIsMade) {
  std::shared_ptr<HttpClient> trusting;
  {
    TrustEnv named({}, caPEM_.string(), {});
    trusting = clientUnder(named);
  }
  TrustEnv none({}, {}, {});
  auto untrusting = clientUnder(none);
  TrustEnv namedLater({}, caPEM_.string(), {});
  EXPECT_THAT(fetch(*trusting, tls_.url()), Succeeded());
  EXPECT_THAT(fetch(*untrusting, tls_.url()),
              FailedStartingWith("GET " + tls_.url() + ": Zertifikat des Servers ist nicht vertrauenswürdig ("));
}

// Walks PATH one colon-separated entry at a time and returns the first executable "openssl". With
// PATH "/a:/b" it tries /a/openssl, then /b/openssl. When PATH is unset it falls back to
// "/usr/bin:/bin".
std::optional<std::filesystem::path> findOpenSSL() {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    auto colon = dirs.find(':');
    auto candidate = std::filesystem::path(dirs.substr(0, colon)) / "openssl";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
  }
  return std::nullopt;
}

// A folder store is searched by hash-named files, so `openssl rehash` must create them. The test
// skips rather than fails when the tool is absent.
TEST_F(PrivateAuthorityTest, TrustedWhenSslCertDirHoldsTheAuthorityHashed) {
  const auto openssl = findOpenSSL();
  if (!openssl) GTEST_SKIP() << "no openssl program to hash a certificate folder";
  const auto dir = tmp_ / "certs";
  std::filesystem::create_directory(dir);
  std::filesystem::copy_file(caPEM_, dir / "test-ca.pem");
  auto rehash = testing_support::runProcess({.argv = {openssl->string(), "rehash", dir.string()}, .timeout = 20s});
  if (rehash.exitStatus != 0) GTEST_SKIP() << "openssl rehash failed: " << rehash.err;

  auto client = clientUnder(TrustEnv({}, {}, dir.string()));
  EXPECT_THAT(fetch(*client, tls_.url()), Succeeded());
}

// The exact cases fail in checkTrustStore before any TLS. An empty file passes access(), so
// libcurl refuses it and its detail text is not fixed, which is why only a prefix is matched.
TEST_F(PrivateAuthorityTest, AVariableNamingNothingUsableFailsTlsNamingIt) {
  const auto missing = (tmp_ / "missing.pem").string();
  const auto empty = (tmp_ / "empty.pem").string();
  ASSERT_THAT(base::writeFile(empty, ""), Succeeded());
  // Built the same way errnoText builds its text, so the exact match does not depend on the
  // platform's wording.
  const auto noSuchFile = base::Error::fromErrno(ENOENT).text();
  struct Case {
    const char* name;
    Value bundle, file, dir;
    std::string want;  // after "GET <url>: "
    bool exact;
  } cases[] = {
      {"SSL_CERT_FILE missing",
       {},
       missing,
       {},
       "Zertifikate aus SSL_CERT_FILE nicht lesbar: " + missing + " (" + noSuchFile + ")",
       true},
      {"CURL_CA_BUNDLE missing",
       missing,
       {},
       {},
       "Zertifikate aus CURL_CA_BUNDLE nicht lesbar: " + missing + " (" + noSuchFile + ")",
       true},
      {"SSL_CERT_DIR missing",
       {},
       {},
       missing,
       "Zertifikate aus SSL_CERT_DIR nicht lesbar: " + missing + " (" + noSuchFile + ")",
       true},
      {"SSL_CERT_DIR a file",
       {},
       {},
       caPEM_.string(),
       "Zertifikate aus SSL_CERT_DIR nicht lesbar: " + caPEM_.string() + " (kein Ordner)",
       true},
      // There, but no certificate in it: libcurl's own refusal, with its detail.
      {"SSL_CERT_FILE empty", {}, empty, {}, "Zertifikate aus SSL_CERT_FILE nicht lesbar: " + empty + " (", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = clientUnder(TrustEnv(c.bundle, c.file, c.dir));
    const auto prefix = "GET " + tls_.url() + ": ";
    if (c.exact) {
      EXPECT_THAT(fetch(*client, tls_.url()), FailedWith(prefix + c.want));
    } else {
      EXPECT_THAT(fetch(*client, tls_.url()), FailedStartingWith(prefix + c.want));
    }
    // No certificate is checked over plain HTTP, so a LAN server without TLS still answers.
    EXPECT_THAT(fetch(*client, plain_.url()), Succeeded());
  }
}

}  // namespace
}  // namespace update
