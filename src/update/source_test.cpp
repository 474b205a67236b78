#include "update/source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "support/error_matchers.h"
#include "support/isolated_network.h"
#include "support/loopback_server.h"

namespace update {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing_support::FailedWith;
using testing_support::LoopbackServer;
using testing_support::Succeeded;

const std::string kOutside = "LAN-only: Adresse außerhalb des eingestellten LAN-Servers abgelehnt: ";

// Names ending in .test resolve through this table only; nothing reaches DNS.
Resolver fakeResolver(std::map<std::string, std::vector<std::string>> table) {
  return [table = std::move(table)](const base::Context&,
                                    const std::string& host) -> base::Result<std::vector<IpAddress>> {
    if (auto literal = IpAddress::parse(host)) return std::vector<IpAddress>{*literal};
    auto it = table.find(host);
    if (it == table.end()) return base::fail(base::Error(host + " auflösen: unbekannter Name"));
    std::vector<IpAddress> out;
    for (const auto& text : it->second) out.push_back(*IpAddress::parse(text));
    return out;
  };
}

struct Body : ResponseHandler {
  std::optional<Response> head;
  std::string text;
  base::Error onResponse(const Response& r) override {
    head = r;
    return {};
  }
  base::Error onBody(std::string_view c) override {
    text += c;
    return {};
  }
};

TEST(ManifestURLTest, AcceptsFullHttpAddressesOnly) {
  for (const char* ok : {"http://lan.test", "HTTPS://updates.test/manifest.json", "http://lan.test:8088/m.json?x=1",
                         "http://10.0.0.1:8088/", "http://[fe80::1%25en0]:8088/m.json"}) {
    SCOPED_TRACE(ok);
    EXPECT_TRUE(SourceClient(ok, false).has_value());
    EXPECT_TRUE(SourceClient(ok, true).has_value());
  }
  for (const char* bad : {"lan.test/manifest.json", "ftp://lan.test/m.json", "file:///etc/m.json",
                          "http://user@lan.test/m.json", "http://user:pw@lan.test/m.json", "http://lan.test/m.json#x",
                          "http://:8088/m.json", "http://lan.test:99999/", "http//lan.test", "", "http://",
                          // Host-less, or not hierarchical: decided on the text as typed.
                          "http:///lan.test/m.json", "https:/lan.test/m.json", "http:lan.test/m.json",
                          "mailto:admin@lan.test", "urn:isbn:3-16-148410-0", "data:text/plain,x", "http://[]/m.json"}) {
    SCOPED_TRACE(bad);
    for (bool lan : {false, true}) {
      auto c = SourceClient(bad, lan);
      ASSERT_FALSE(c.has_value());
      EXPECT_EQ(c.error().text(), kBadManifestURLMessage);
    }
  }
}

TEST(LocalAddressTest, Ranges) {
  for (const char* local : {"10.1.2.3", "127.0.0.1", "127.255.0.9", "::1", "fe80::1%lo", "169.254.0.5", "172.16.0.1",
                            "172.31.255.255", "192.168.1.20", "fc00::1", "fd12:3456::1", "::ffff:192.168.1.1"}) {
    SCOPED_TRACE(local);
    auto a = IpAddress::parse(local);
    ASSERT_TRUE(a);
    EXPECT_TRUE(isLocalAddress(*a));
  }
  for (const char* outside : {"100.64.0.1", "8.8.8.8", "172.32.0.1", "172.15.255.255", "192.169.0.1", "0.0.0.0",
                              "::", "224.0.0.1", "ff02::1", "fec0::1", "2001:db8::1", "::ffff:8.8.8.8", "febf::1x"}) {
    SCOPED_TRACE(outside);
    auto a = IpAddress::parse(outside);
    if (a) {
      EXPECT_FALSE(isLocalAddress(*a));
    }
  }
}

TEST(LanDialerTest, TextFormsAndVetting) {
  auto zoned = IpAddress::parse("fe80::1%en0");
  ASSERT_TRUE(zoned);
  EXPECT_EQ(dialTarget(*zoned, 8088), "[fe80::1%en0]:8088");
  EXPECT_EQ(dialTarget(*IpAddress::parse("10.1.2.3"), 8088), "10.1.2.3:8088");

  auto resolver = fakeResolver(
      {{"lan.test", {"192.168.1.20"}}, {"mixed.test", {"192.168.1.20", "2001:db8::1"}}, {"empty.test", {}}});
  auto ctx = base::Context::background();
  auto one = lanDialAddresses(ctx, "lan.test", 8088, resolver);
  ASSERT_TRUE(one) << one.error().text();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->front().text, "192.168.1.20:8088");
  auto mixed = lanDialAddresses(ctx, "mixed.test", 8088, resolver);
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().text(), "LAN-only: mixed.test ist keine lokale Netzwerkadresse");
  EXPECT_EQ(lanDialAddresses(ctx, "empty.test", 8088, resolver).error().text(), "LAN-Server nicht gefunden");
  EXPECT_EQ(lanDialAddresses(ctx, "nowhere.test", 8088, resolver).error().text(),
            "nowhere.test auflösen: unbekannter Name");
  for (const char* literal : {"100.64.0.1", "8.8.8.8"}) {
    EXPECT_EQ(lanDialAddresses(ctx, literal, 80, resolver).error().text(),
              std::string("LAN-only: ") + literal + " ist keine lokale Netzwerkadresse");
  }
}

class LanClientTest : public testing::Test {
 protected:
  void SetUp() override {
    srv.server().Get("/manifest.json", [this](const httplib::Request&, httplib::Response& res) {
      ++hits;
      res.set_content("ok", "text/plain");
    });
    srv.server().Get(R"(/r/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      ++hits;
      int n = std::stoi(req.matches[1]);
      if (n == 0) return res.set_content("done", "text/plain");
      res.set_redirect(std::to_string(n - 1), 302);
    });
    srv.server().Get("/away", [this](const httplib::Request& req, httplib::Response& res) {
      ++hits;
      res.set_redirect(req.get_param_value("to"), 302);
    });
    srv.start();
    base = "http://lan.test:" + std::to_string(srv.port());
    SourceOptions options;
    options.timeout = 10s;
    options.dialTimeout = 2s;
    options.resolver = fakeResolver({{"lan.test", {"127.0.0.1"}}, {"mixed.test", {"127.0.0.1", "2001:db8::1"}}});
    auto c = SourceClient(base + "/manifest.json", true, options);
    ASSERT_TRUE(c) << c.error().text();
    lan = *c;
    options_ = options;
  }

  base::Error get(HttpClient& client, const std::string& url, Body& b) {
    auto r = Request::get(url);
    if (!r) return r.error();
    return client.send(base::Context::background(), *r, b);
  }

  std::atomic<int> hits{0};  // counted by routes: declared before the server
  LoopbackServer srv;
  std::string base;
  std::shared_ptr<HttpClient> lan;
  SourceOptions options_;
};

TEST_F(LanClientTest, ConnectsToVettedLocalAddresses) {
  Body b;
  ASSERT_THAT(get(*lan, base + "/manifest.json", b), Succeeded());
  EXPECT_EQ(b.text, "ok");
}

TEST_F(LanClientTest, MixedAddressesAreRefusedBeforeAnyConnection) {
  auto c = SourceClient("http://mixed.test:" + std::to_string(srv.port()) + "/manifest.json", true, options_);
  ASSERT_TRUE(c);
  Body b;
  auto err = get(**c, "http://mixed.test:" + std::to_string(srv.port()) + "/manifest.json", b);
  EXPECT_THAT(err.text(), HasSubstr(": LAN-only: mixed.test ist keine lokale Netzwerkadresse"));
  EXPECT_EQ(hits, 0);
}

TEST_F(LanClientTest, RequestsAndRedirectsStayOnTheOrigin) {
  const std::string port = std::to_string(srv.port());
  struct Case {
    std::string url;
    std::string refused;  // the address named in the error; empty: followed
  } cases[] = {
      {"http://127.0.0.1:" + port + "/manifest.json", "http://127.0.0.1:" + port + "/manifest.json"},
      {"http://lan.test/manifest.json", "http://lan.test/manifest.json"},
      {"https://lan.test:" + port + "/manifest.json", "https://lan.test:" + port + "/manifest.json"},
      {"http://user:secret@lan.test:" + port + "/manifest.json",
       "http://user:xxxxx@lan.test:" + port + "/manifest.json"},
      {base + "/away?to=http://127.0.0.1:" + port + "/manifest.json", "http://127.0.0.1:" + port + "/manifest.json"},
      {base + "/away?to=https://lan.test:" + port + "/manifest.json", "https://lan.test:" + port + "/manifest.json"},
      {base + "/away?to=/manifest.json", ""},
      {"http://LAN.test:" + port + "/manifest.json", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Body b;
    auto err = get(*lan, c.url, b);
    if (c.refused.empty()) {
      EXPECT_THAT(err, Succeeded());
      EXPECT_EQ(b.text, "ok");
    } else {
      EXPECT_THAT(err.text(), testing::EndsWith(": " + kOutside + c.refused));
      EXPECT_FALSE(b.head);
    }
  }
}

TEST_F(LanClientTest, NineRedirectsAreFollowedTheTenthIsRefused) {
  Body nine;
  EXPECT_THAT(get(*lan, base + "/r/9", nine), Succeeded());
  EXPECT_EQ(nine.text, "done");
  Body ten;
  EXPECT_THAT(get(*lan, base + "/r/10", ten), FailedWith("GET " + base + "/r/0: zu viele Weiterleitungen"));
}

TEST(OriginTest, DefaultPortsEqualNoPort) {
  struct {
    const char *url, *base;
    bool same;
  } cases[] = {
      {"http://lan.test:80/x.zip", "http://lan.test/m.json", true},
      {"http://lan.test/x.zip", "http://LAN.test:80/m.json", true},
      {"https://lan.test:443/x.zip", "https://lan.test/m.json", true},
      {"http://[fe80::1%25en0]:80/x", "http://[fe80::1%25en0]/m.json", true},
      {"http://lan.test:443/x.zip", "http://lan.test/m.json", false},
      {"https://lan.test:80/x.zip", "http://lan.test/m.json", false},
      {"http://lan.test:8080/x.zip", "http://lan.test/m.json", false},
      {"http://[fe80::1%25en1]/x", "http://[fe80::1%25en0]/m.json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " against " + c.base);
    auto url = Url::parse(c.url);
    auto base = Url::parse(c.base);
    ASSERT_TRUE(url && base);
    if (c.same) {
      EXPECT_THAT(checkOrigin(*url, *base), Succeeded());
    } else {
      EXPECT_THAT(checkOrigin(*url, *base), FailedWith(kOutside + url->redacted()));
    }
  }
}

TEST(OriginTest, RedirectOnAServerGivenWithItsDefaultPortIsFollowed) {
  LoopbackServer srv;
  srv.server().Get("/m.json", [](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect(req.get_param_value("to"), 302);
  });
  srv.server().Get("/final",
                   [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  srv.start();
  for (auto [manifest, target] : {std::pair{"http://lan.test:80/m.json", "http://lan.test/final"},
                                  {"http://lan.test/m.json", "http://lan.test:80/final"}}) {
    SCOPED_TRACE(manifest);
    auto base = Url::parse(manifest);
    ASSERT_TRUE(base);
    // The LAN client's guard and redirect policy; the server behind port 80 is the loopback one.
    ClientSettings settings;
    settings.timeout = 10s;
    settings.dialer = [port = srv.port()](const base::Context& ctx, const std::string& host, int) {
      return lanDialAddresses(ctx, host, port, fakeResolver({{"lan.test", {"127.0.0.1"}}}));
    };
    settings.guard = originTransport(*base);
    settings.redirectPolicy = lanRedirectPolicy(*base);
    Body b;
    auto request = Request::get(std::string(manifest) + "?to=" + target);
    ASSERT_TRUE(request);
    EXPECT_THAT(HttpClient::create(settings)->send(base::Context::background(), *request, b), Succeeded());
    EXPECT_EQ(b.text, "ok");
  }
}

TEST(LanDialerTest, UnknownNameSpeaksGerman) {
  base::Result<std::vector<IpAddress>> got;
  const bool isolated = testing_support::runIsolatedFromNetwork(
      [&] { got = systemResolve(base::Context::background(), "nowhere.invalid"); });
  if (!isolated) GTEST_SKIP() << "no network namespace of our own (needs CAP_SYS_ADMIN)";
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().text(), testing::StartsWith("Servername \"nowhere.invalid\" "));
  EXPECT_THAT(got.error().text(), testing::EndsWith(")"));
}

TEST(ValidateSourceTest, EveryAddressMustHaveTheManifestOrigin) {
  const std::string url = "http://lan.test:8088/updates/manifest.json";
  auto with = [](const std::string& address, bool inDesktop = false) {
    Manifest m;
    m.SchemaVersion = 1;
    m.Client.Artifacts["darwin-amd64"] = Artifact{"files/client.zip", "ab", 0, "", ""};
    Release r;
    r.Downloads["extra"] = Artifact{address, "", 0, "", ""};
    if (inDesktop) {
      auto deep = std::make_shared<Release>(r);
      auto mid = std::make_shared<Release>();
      mid->Desktop = deep;
      m.Client.Desktop = mid;
    } else {
      m.Launcher = r;
    }
    return m;
  };
  EXPECT_THAT(ValidateSource(url, with("/abs/x.zip")), Succeeded());
  EXPECT_THAT(ValidateSource(url, with("HTTP://LAN.test:8088/x.zip")), Succeeded());
  EXPECT_THAT(ValidateSource(url, with("http://lan.test/x.zip")), FailedWith(kOutside + "http://lan.test/x.zip"));
  EXPECT_THAT(ValidateSource(url, with("https://lan.test:8088/x.zip")),
              FailedWith(kOutside + "https://lan.test:8088/x.zip"));
  EXPECT_THAT(ValidateSource(url, with("ftp://lan.test:8088/x.zip", true)),
              FailedWith(kOutside + "ftp://lan.test:8088/x.zip"));
  EXPECT_THAT(ValidateSource(url, with("http://u:pw@lan.test:8088/x.zip")),
              FailedWith(kOutside + "http://u:xxxxx@lan.test:8088/x.zip"));
  EXPECT_FALSE(ValidateSource(url, with("http://[::1")).text().empty());
  // The client archive's file index comes from the same server as the archive.
  auto indexed = with("/abs/x.zip");
  indexed.Client.Artifacts["darwin-amd64"].Index = ArtifactIndex{"files/client.zip.index.json", "cd", 1};
  EXPECT_THAT(ValidateSource(url, indexed), Succeeded());
  indexed.Client.Artifacts["darwin-amd64"].Index->URL = "http://elsewhere.test:8088/i.json";
  EXPECT_THAT(ValidateSource(url, indexed), FailedWith(kOutside + "http://elsewhere.test:8088/i.json"));
  EXPECT_FALSE(ValidateSource("::kaputt", Manifest{}).text().empty());
}

// A proxy that answers every absolute-form request itself and records its target.
class RecordingProxy {
 public:
  RecordingProxy() {
    proxy_.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      targets_.push_back(req.target);
      res.set_content("via proxy", "text/plain");
    });
    proxy_.start();
  }
  std::string address() const { return proxy_.url(""); }
  std::vector<std::string> targets() {
    std::lock_guard lock(mu_);
    return targets_;
  }

 private:
  // Routes use these: declared before the server, so they outlive its thread.
  std::mutex mu_;
  std::vector<std::string> targets_;
  LoopbackServer proxy_;
};

// Sets http_proxy for one test and clears it again.
class ScopedProxyEnv {
 public:
  explicit ScopedProxyEnv(const std::string& proxy) { ::setenv("http_proxy", proxy.c_str(), 1); }
  ~ScopedProxyEnv() { ::unsetenv("http_proxy"); }
};

TEST_F(LanClientTest, EnvironmentProxyServesInternetModeOnly) {
  RecordingProxy proxy;
  ScopedProxyEnv env(proxy.address());

  auto internet = SourceClient("http://updates.test/manifest.json", false, options_);
  ASSERT_TRUE(internet);
  Body viaProxy;
  ASSERT_THAT(get(**internet, "http://updates.test/manifest.json", viaProxy), Succeeded());
  EXPECT_EQ(viaProxy.text, "via proxy");
  EXPECT_THAT(proxy.targets(), testing::ElementsAre("http://updates.test/manifest.json"));

  Body direct;
  ASSERT_THAT(get(*lan, base + "/manifest.json", direct), Succeeded());
  EXPECT_EQ(direct.text, "ok");
  EXPECT_EQ(proxy.targets().size(), 1u);
}

}  // namespace
}  // namespace update
