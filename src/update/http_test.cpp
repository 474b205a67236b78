/*
 * Exercises the update engine's HTTP client and URL handling: parsing and resolving URLs, mapping
 * statuses to error codes, cutting the body into chunks, following redirects through the guard and
 * the policy, carrying extra headers, passing handler errors on, cancellation and deadlines,
 * dialer address order, connection reuse, TLS failures and lookup failures. Each client test
 * registers httplib routes on a loopback server, starts it, then calls HttpClient::send with a
 * Collect handler that records the head, the body and each chunk size. Failures are checked by
 * their exact text "<METHOD> <url>: <detail>" and by the error code or cause they carry.
 */
#include "update/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "support/error_matchers.h"
#include "support/isolated_network.h"
#include "support/loopback_server.h"
#include "support/raw_socket.h"
#include "support/temp_dir.h"
#include "support/test_tls.h"
#include "support/wait_state.h"

namespace update {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing_support::FailedStartingWith;
using testing_support::FailedWith;
using testing_support::LoopbackServer;
using testing_support::Succeeded;

// Records what the client hands over.
struct Collect : ResponseHandler {
  // Set only by onResponse, so a head that stays empty shows that send failed before any response
  // was handed over.
  std::optional<Response> head;
  std::string body;
  // Size of each onBody call in order, used to check the split at kMaxBodyChunk.
  std::vector<std::size_t> chunks;
  // Gets the body length received so far; a non-empty error it returns goes back from onBody and
  // so ends the transfer.
  std::function<base::Error(std::size_t)> afterChunk;  // may fail or cancel

  base::Error onResponse(const Response& r) override {
    head = r;
    return {};
  }
  base::Error onBody(std::string_view c) override {
    body += c;
    chunks.push_back(c.size());
    return afterChunk ? afterChunk(body.size()) : base::Error();
  }
};

// A URL that does not parse records a test failure but still yields a default Request, so the test
// goes on instead of reading a missing value.
Request get(const std::string& url) {
  auto r = Request::get(url);
  EXPECT_TRUE(r.has_value()) << url;
  return r.value_or(Request{});
}

TEST(UrlTest, ResolvesReferencesAgainstABase) {
  // The base carries a port, a query and a fragment, so each case shows which of them a reference
  // keeps: "../c.zip" climbs from /updates/ to / and gives /c.zip, and "//other.test" keeps only
  // the scheme, dropping port, path and query.
  auto base = Url::parse("http://Host.test:8088/updates/manifest.json?x=1#top");
  ASSERT_TRUE(base);
  struct Case {
    std::string ref, want;
  } cases[] = {
      {"files/client.zip", "http://Host.test:8088/updates/files/client.zip"},
      {"../c.zip", "http://Host.test:8088/c.zip"},
      {"/abs/c.zip", "http://Host.test:8088/abs/c.zip"},
      {"//other.test/c.zip", "http://other.test/c.zip"},
      {"https://x.test/c.zip", "https://x.test/c.zip"},
      {"", "http://Host.test:8088/updates/manifest.json?x=1"},
      {"#frag", "http://Host.test:8088/updates/manifest.json?x=1#frag"},
      {"ftp://x.test/c.zip", "ftp://x.test/c.zip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    auto got = base->resolve(c.ref);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->text(), c.want);
  }
}

TEST(UrlTest, PartsAsWritten) {
  // "%25" is the percent-encoded "%", so the zone reads "en0": host() keeps the brackets without
  // the zone, and the upper-case scheme comes back lower case.
  auto u = Url::parse("HTTP://user:secret@[fe80::1%25en0]:8088/p#f");
  ASSERT_TRUE(u) << u.error().text();
  EXPECT_EQ(u->scheme(), "http");
  EXPECT_EQ(u->host(), "[fe80::1]");
  EXPECT_EQ(u->zone(), "en0");
  EXPECT_EQ(u->port(), "8088");
  EXPECT_EQ(u->effectivePort(), 8088);
  EXPECT_TRUE(u->hasUserInfo());
  EXPECT_TRUE(u->hasFragment());
  EXPECT_THAT(u->redacted(), HasSubstr("user:xxxxx@"));
  EXPECT_THAT(u->redacted(), testing::Not(HasSubstr("secret")));

  auto plain = Url::parse("https://example.test/m.json");
  // No port written: port() stays empty, effectivePort falls back to 443 for https, and hostPort
  // carries no colon.
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->port(), "");
  EXPECT_EQ(plain->effectivePort(), 443);
  EXPECT_EQ(plain->hostPort(), "example.test");
  EXPECT_FALSE(plain->hasUserInfo());

  EXPECT_FALSE(Url::parse("not a url"));
  // The explicit length keeps the NUL and the "x" after it, which a plain C string would cut off;
  // the parser must refuse the whole text.
  EXPECT_FALSE(Url::parse(std::string("http://a.test/\0x", 16)));
}

// The edges of each range, where one step off turns a refusal into a mere wrong answer.
TEST(StatusErrorCode, NamesWhatTheServerSaid) {
  using enum base::ErrorCode;
  // Pairs sit at the range edges (399/400, 499/500, 599/600), with 404 and 410 as the only
  // notFound cases and 416 still a refusal.
  const std::pair<int, base::ErrorCode> cases[] = {
      {200, unknown},         {204, unknown},         {304, unknown},  {399, unknown},         {400, refusedByServer},
      {403, refusedByServer}, {404, notFound},        {410, notFound}, {416, refusedByServer}, {499, refusedByServer},
      {500, refusedByServer}, {599, refusedByServer}, {600, unknown},
  };
  for (auto [status, code] : cases) {
    SCOPED_TRACE(status);
    EXPECT_EQ(base::errorCodeName(statusErrorCode(status)), base::errorCodeName(code));
  }
  // statusError puts "HTTP " before the status line and codes 410 as notFound.
  const Response gone{.status = 410, .statusLine = "410 Gone"};
  EXPECT_THAT(statusError(gone), FailedWith("HTTP 410 Gone"));
  EXPECT_TRUE(statusError(gone).is(notFound));
}

class HttpClientTest : public testing::Test {
 protected:
  // Members are built in order and destroyed in reverse, so release outlives the server whose
  // routes may still read it while stopping.
  std::atomic<bool> release{false};  // read by routes: declared before the server
  LoopbackServer srv;
  std::shared_ptr<HttpClient> client = NewHttpClient(10s);
};

TEST_F(HttpClientTest, HandsOverStatusLineLengthAndWholeChunks) {
  // 100000 bytes split at 32768 give three full chunks and 100000 - 98304 = 1696 in the last.
  srv.server().Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(100000, 'a'), "application/octet-stream");
  });
  srv.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("nope", "text/plain");
  });
  srv.start();

  Collect ok;
  ASSERT_THAT(client->send(base::Context::background(), get(srv.url("/big")), ok), Succeeded());
  ASSERT_TRUE(ok.head);
  EXPECT_EQ(ok.head->status, 200);
  EXPECT_EQ(ok.head->statusLine, "200 OK");
  EXPECT_EQ(ok.head->contentLength, 100000);
  EXPECT_EQ(ok.head->url.text(), srv.url("/big"));
  EXPECT_THAT(ok.chunks, ElementsAre(32768, 32768, 32768, 1696));

  Collect missing;
  // A 404 is still a success of send: the head and body reach the handler, and the handler judges
  // the status; "nope" gives contentLength 4.
  ASSERT_THAT(client->send(base::Context::background(), get(srv.url("/missing")), missing), Succeeded());
  ASSERT_TRUE(missing.head);
  EXPECT_EQ(missing.head->statusLine, "404 Not Found");
  EXPECT_EQ(missing.head->contentLength, 4);
}

TEST_F(HttpClientTest, FollowsRedirectsThroughGuardAndPolicy) {
  // /r/N redirects to /r/N-1 (relative), /r/0 answers.
  srv.server().Get(R"(/r/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    int n = std::stoi(req.matches[1]);
    if (n == 0) {
      res.set_content("done", "text/plain");
      return;
    }
    // The relative target "N-1" resolves against /r/N to /r/N-1, so /r/9 ends at /r/0 after nine
    // redirects.
    res.set_redirect(std::to_string(n - 1), 302);
  });
  srv.start();

  std::vector<std::string> guarded;
  ClientSettings settings;
  settings.timeout = 10s;
  settings.guard = [&](const Request& r) {
    guarded.push_back(r.url.text());
    return base::Error();
  };
  auto c = HttpClient::create(settings);

  Collect nine;
  ASSERT_THAT(c->send(base::Context::background(), get(srv.url("/r/9")), nine), Succeeded());
  EXPECT_EQ(nine.body, "done");
  EXPECT_EQ(nine.head->url.text(), srv.url("/r/0"));
  // One guard call for the first request and one for each of the nine redirects.
  EXPECT_EQ(guarded.size(), 10u);
  EXPECT_EQ(guarded.back(), srv.url("/r/0"));

  Collect ten;
  // From /r/10, requests /r/10 down to /r/1 make ten, so the default policy refuses the next hop;
  // the error names that refused URL, /r/0.
  EXPECT_THAT(c->send(base::Context::background(), get(srv.url("/r/10")), ten),
              FailedWith("GET " + srv.url("/r/0") + ": nach 10 Weiterleitungen abgebrochen"));
  EXPECT_FALSE(ten.head);

  // create copies the settings, so this guard only affects the new client; /r/3 goes to /r/2, and
  // the redirect to /r/1 is stopped with the guard's error naming /r/1.
  settings.guard = [&](const Request& r) {
    return r.url.text().ends_with("/r/1") ? base::Error("abgelehnt") : base::Error();
  };
  Collect refused;
  EXPECT_THAT(HttpClient::create(settings)->send(base::Context::background(), get(srv.url("/r/3")), refused),
              FailedWith("GET " + srv.url("/r/1") + ": abgelehnt"));
}

TEST_F(HttpClientTest, ExtraHeadersFollowRedirectsAndRangeFieldsComeBack) {
  // Written on the server thread and read here only after send has returned.
  std::string ifRange;  // read by a route: declared before the server starts
  srv.server().Get("/old", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/file", 302); });
  srv.server().Get("/file", [&](const httplib::Request& req, httplib::Response& res) {
    ifRange = req.get_header_value("If-Range");
    res.set_header("ETag", "\"e1\"");
    res.set_header("Last-Modified", "Tue, 15 Dec 2026 09:30:00 GMT");
    res.set_content("0123456789", "application/octet-stream");
  });
  srv.start();

  Request request = get(srv.url("/old"));
  // The Range and If-Range lines pass the redirect from /old to /file; bytes 2 to 4 of
  // "0123456789" are "234", out of 10 in total.
  request.headers = {{"Range", "bytes=2-4"}, {"If-Range", "\"e1\""}};
  Collect got;
  ASSERT_THAT(client->send(base::Context::background(), request, got), Succeeded());
  ASSERT_TRUE(got.head);
  EXPECT_EQ(got.head->status, 206);
  EXPECT_EQ(got.body, "234");
  EXPECT_EQ(got.head->contentRange, "bytes 2-4/10");
  EXPECT_EQ(got.head->etag, "\"e1\"");
  EXPECT_EQ(got.head->lastModified, "Tue, 15 Dec 2026 09:30:00 GMT");
  // The server sends no Content-Encoding, so the field stays empty.
  EXPECT_EQ(got.head->contentEncoding, "");
  EXPECT_EQ(ifRange, "\"e1\"");

  // A line break would end the field and start one of its own: nothing is sent.
  ifRange = "-";
  // The CRLF inside the value makes send refuse the request before sending anything, so the route
  // never runs and the marker stays.
  request.headers = {{"If-Range", "\"e1\"\r\nX-Eingeschleust: 1"}};
  Collect refused;
  EXPECT_THAT(client->send(base::Context::background(), request, refused),
              FailedWith("GET " + srv.url("/old") + ": ungültige Kopfzeile \"If-Range\""));
  EXPECT_FALSE(refused.head);
  EXPECT_EQ(ifRange, "-");
}

TEST_F(HttpClientTest, HandlerErrorsPassUnchanged) {
  srv.server().Get("/x", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(70000, 'x'), "text/plain");
  });
  srv.start();
  struct Refuse : Collect {
    // An error from onResponse comes back from send as it is, with no method and URL prefix.
    base::Error onResponse(const Response&) override { return base::Error("nein"); }
  } refuse;
  EXPECT_THAT(client->send(base::Context::background(), get(srv.url("/x")), refuse), FailedWith("nein"));

  Collect stop;
  // 70000 bytes need three chunks, but the error after the first stops the transfer, so only one
  // chunk is recorded.
  stop.afterChunk = [](std::size_t) { return base::Error("voll"); };
  EXPECT_THAT(client->send(base::Context::background(), get(srv.url("/x")), stop), FailedWith("voll"));
  EXPECT_EQ(stop.chunks.size(), 1u);
}

TEST_F(HttpClientTest, CancellationMidBodyKeepsTheCause) {
  srv.server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [&](size_t offset, httplib::DataSink& sink) {
      // The route sends 32 KiB parts, so the handler sees data first; past 64 KiB it blocks until
      // the test sets release, at most five seconds.
      if (offset >= 64 * 1024) {
        // Hold the body open until the test ends.
        testing_support::waitUntil([&] { return release.load(); }, 5s, 10ms);
        return false;
      }
      std::string part(32 * 1024, 'z');
      return sink.write(part.data(), part.size());
    });
  });
  srv.start();

  auto [ctx, cancel] = base::withCancel(base::Context::background());
  Collect c;
  // The handler cancels the context after the first chunk, which ends the body while the server
  // still holds it open.
  c.afterChunk = [&, cancel = cancel](std::size_t) {
    cancel();
    return base::Error();
  };
  auto err = client->send(ctx, get(srv.url("/slow")), c);
  // Set only after send has returned, so the blocked route can finish and the server can stop.
  release = true;
  // The cause is the context's cancellation, yet the text still starts with the "GET <url>: "
  // prefix.
  EXPECT_TRUE(base::isCancelled(err)) << err.text();
  EXPECT_THAT(err.text(), HasSubstr("GET " + srv.url("/slow") + ": "));
}

using testing_support::SilentServer;

TEST(HttpClientDeadlineTest, ContextDeadlineEndsAServerThatNeverAnswers) {
  SilentServer silent;
  // The 300 ms context deadline comes long before the client's 10 s time-out, so the error must
  // name the deadline and no head arrives.
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), 300ms);
  Collect c;
  auto err = NewHttpClient(10s)->send(ctx, get(silent.url()), c);
  EXPECT_TRUE(base::isDeadlineExceeded(err)) << err.text();
  EXPECT_FALSE(c.head);
}

TEST(HttpClientDeadlineTest, ClientTimeoutCoversTheWholeCall) {
  SilentServer silent;
  Collect c;
  // Here the client's own 300 ms time-out ends the call; its error carries a message of its own
  // and still counts as deadline exceeded.
  auto err = NewHttpClient(300ms)->send(base::Context::background(), get(silent.url()), c);
  EXPECT_THAT(err, FailedWith("GET " + silent.url() + ": Zeitlimit des HTTP-Clients überschritten"));
  EXPECT_TRUE(base::isDeadlineExceeded(err));
}

TEST(HttpClientErrorTest, KeepsTheSystemErrorCode) {
  testing_support::ClosedPort closed;
  Collect c;
  // Nothing listens on the closed port, so the connection is refused and ECONNREFUSED stays in the
  // error.
  auto err = NewHttpClient(10s)->send(base::Context::background(), get(closed.url()), c);
  EXPECT_TRUE(base::hasCode(err, std::errc::connection_refused)) << err.text();
  EXPECT_THAT(err.text(), HasSubstr("Connection refused"));
}

DialAddress loopback(int port) {
  DialAddress a;
  // IPv4 loopback with address and port in network byte order; length covers only sockaddr_in, so
  // the client reads no more of the storage.
  auto* in = reinterpret_cast<sockaddr_in*>(&a.addr);
  in->sin_family = AF_INET;
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  in->sin_port = htons(static_cast<uint16_t>(port));
  a.length = sizeof(sockaddr_in);
  a.text = "127.0.0.1:" + std::to_string(port);
  return a;
}

TEST(HttpClientErrorTest, DialerErrorsReachTheCallerWithTheirCode) {
  ClientSettings settings;
  settings.timeout = 10s;
  settings.dialer = [](const base::Context&, const std::string& host,
                       int port) -> base::Result<std::vector<DialAddress>> {
    // The dialer gets the host without the port and the port 8088 from the URL, as the expected
    // text shows.
    return base::fail(base::Error::fromErrno(EHOSTUNREACH, "Verbindung zu " + host + ":" + std::to_string(port)));
  };
  Collect c;
  auto err = HttpClient::create(settings)->send(base::Context::background(), get("http://lan.test:8088/m.json"), c);
  EXPECT_THAT(err, FailedWith("GET http://lan.test:8088/m.json: Verbindung zu lan.test:8088: No route to host"));
  // isNoRouteToHost finds the errno through a wrapping error; a plain text naming the same words
  // carries no code and gives false.
  EXPECT_TRUE(isNoRouteToHost(base::Error::wrap("Manifest laden", err)));
  EXPECT_FALSE(isNoRouteToHost(base::Error("no route to host")));
}

TEST_F(HttpClientTest, DialerAddressesAreTriedInOrder) {
  srv.server().Get("/m", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("Host"), "text/plain");
  });
  srv.start();
  testing_support::ClosedPort closedPort;
  const int closed = closedPort.port();
  std::vector<std::string> asked;
  ClientSettings settings;
  settings.timeout = 10s;
  settings.attemptTimeout = 2s;
  settings.dialer = [&](const base::Context&, const std::string& host,
                        int port) -> base::Result<std::vector<DialAddress>> {
    asked.push_back(host + ":" + std::to_string(port));
    // "lan.test" is never resolved: the closed port is tried first and refused, then the server's
    // port connects, while the Host line keeps "lan.test:8088".
    return std::vector<DialAddress>{loopback(closed), loopback(srv.port())};
  };
  auto c = HttpClient::create(settings);
  Collect got;
  ASSERT_THAT(c->send(base::Context::background(), get("http://lan.test:8088/m"), got), Succeeded());
  EXPECT_EQ(got.body, "lan.test:8088");
  // A second request reuses the connection: no new dial.
  Collect again;
  ASSERT_THAT(c->send(base::Context::background(), get("http://lan.test:8088/m"), again), Succeeded());
  // A single dialer call: the second send reused the cached connection.
  EXPECT_THAT(asked, ElementsAre("lan.test:8088"));

  // All addresses failing gives the last attempt's error, errno kept.
  settings.dialer = [&](const base::Context&, const std::string&, int) -> base::Result<std::vector<DialAddress>> {
    return std::vector<DialAddress>{loopback(closed), loopback(closed)};
  };
  Collect none;
  auto err = HttpClient::create(settings)->send(base::Context::background(), get("http://lan.test:8088/m"), none);
  // The error names the last address tried and keeps ECONNREFUSED.
  EXPECT_THAT(err, FailedWith("GET http://lan.test:8088/m: Verbindung zu 127.0.0.1:" + std::to_string(closed) +
                              " abgelehnt (Connection refused)"));
  EXPECT_TRUE(base::hasCode(err, std::errc::connection_refused));
}

TEST_F(HttpClientTest, ReusesConnectionsUntilClosedAndServesThreadsAtOnce) {
  srv.server().Get("/port", [](const httplib::Request& req, httplib::Response& res) {
    // The server answers with the client's source port, so the same port means the same connection
    // was reused.
    res.set_content(std::to_string(req.remote_port), "text/plain");
  });
  srv.start();
  auto fetch = [&] {
    Collect c;
    EXPECT_THAT(client->send(base::Context::background(), get(srv.url("/port")), c), Succeeded());
    return c.body;
  };
  auto first = fetch();
  EXPECT_EQ(fetch(), first);
  client->closeIdleConnections();
  // After closeIdleConnections the next fetch opens a new connection, seen as another source port.
  EXPECT_NE(fetch(), first);

  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 5; ++j) EXPECT_FALSE(fetch().empty());
    });
  }
  // Runs while the threads fetch: connections in use stay, and every fetch must still succeed.
  client->closeIdleConnections();
  for (auto& t : threads) t.join();
}

// Answers /ok with `body`, and /to?to=<address> with a redirect there.
template <class Server>
void redirectRoutes(Server& srv, std::string body, std::atomic<int>& okHits) {
  // okHits counts how often /ok was reached, showing that a refused redirect was never sent.
  srv.server().Get("/ok", [body = std::move(body), &okHits](const httplib::Request&, httplib::Response& res) {
    ++okHits;
    res.set_content(body, "text/plain");
  });
  srv.server().Get("/to", [](const httplib::Request& req, httplib::Response& res) {
    // The target is taken as given from the "to" parameter, so a case can point it at any address.
    res.set_redirect(req.get_param_value("to"), 302);
  });
  srv.start();
}

TEST(HttpRedirectTest, HttpsNeverLeadsToHttpAndOnlyHttpIsFollowed) {
  testing_support::TempDir tmp;
  testing_support::TestCA ca;
  const auto cert = ca.issue("127.0.0.1");
  std::atomic<int> plainHits{0}, tlsHits{0};
  LoopbackServer plain;
  testing_support::TlsLoopbackServer tls(cert.cert.get(), cert.key.get());
  redirectRoutes(plain, "plain", plainHits);
  redirectRoutes(tls, "tls", tlsHits);
  ClientSettings settings;
  settings.timeout = 10s;
  // The client trusts only the test CA that signed the TLS server's certificate.
  settings.caFile = ca.writePEM(tmp / "ca.pem");
  auto client = HttpClient::create(settings);

  // An empty authority before the host; the test expects the client to refuse it instead of
  // reaching the plain server.
  const std::string noHost = "http:///127.0.0.1:" + std::to_string(plain.port()) + "/ok";
  struct Case {
    std::string from;
    std::string want;  // the body, or the error after "GET <from>: "
    bool followed;
  } cases[] = {
      {tls.url("/to?to=" + plain.url("/ok")), "Weiterleitung auf unverschlüsseltes HTTP abgelehnt: " + plain.url("/ok"),
       false},
      {plain.url("/to?to=" + tls.url("/ok")), "tls", true},
      {tls.url("/to?to=/ok"), "tls", true},
      {plain.url("/to?to=ftp://127.0.0.1/x"), R"(Weiterleitung nach "ftp://127.0.0.1/x" verwendet "ftp" statt HTTP(S))",
       false},
      {plain.url("/to?to=mailto:a@127.0.0.1"),
       R"(Weiterleitung nach "mailto:a@127.0.0.1" verwendet "mailto" statt HTTP(S))", false},
      // The URL library alone would send this to 127.0.0.1:<port>.
      {plain.url("/to?to=" + noHost), "Weiterleitung nach \"" + noHost + "\": ungültige URL (kein Servername)", false},
  };
  // https to http, ftp, mailto and the host-less address are refused before any hop; http to https
  // and the relative hop on TLS are followed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    Collect got;
    auto err = client->send(base::Context::background(), get(c.from), got);
    if (c.followed) {
      EXPECT_THAT(err, Succeeded());
      EXPECT_EQ(got.body, c.want);
    } else {
      EXPECT_THAT(err, FailedWith("GET " + c.from + ": " + c.want));
      EXPECT_FALSE(got.head);
    }
  }
  EXPECT_EQ(plainHits, 0);
  // Two followed cases reached TLS /ok; no case reached plain /ok.
  EXPECT_EQ(tlsHits, 2);
}

TEST(UrlTest, AddressesWithoutHostAreRefusedAsTyped) {
  for (const char* text : {"http:///example.test/x", "https:/example.test/x", "http:example.test", "HTTP://",
                           "http://user@/x", "http://[]/x", "https://:443/x"}) {
    SCOPED_TRACE(text);
    auto u = Url::parse(text);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().text(), "ungültige URL (kein Servername)");
  }
  auto base = Url::parse("http://a.test/m.json");
  ASSERT_TRUE(base);
  // "//" names an empty authority, and "https:b.test" brings the https scheme without one.
  for (const char* ref : {"//", "///b.test/x", "http:///b.test/x", "https:b.test"}) {
    SCOPED_TRACE(ref);
    EXPECT_FALSE(base->resolve(ref));
  }
  struct {
    const char* text;
    const char* scheme;
    bool authority, host;
  } forms[] = {
      {"HTTP://Host:80/x", "http", true, true},    {"files/c.zip", "", false, false}, {"//h/x", "", true, true},
      {"mailto:a@b", "mailto", false, false},      {"a/b:c", "", false, false},       {"1x://h", "", false, false},
      {"http://u:p@[::1]:8/", "http", true, true},
  };
  for (const auto& f : forms) {
    SCOPED_TRACE(f.text);
    auto form = addressForm(f.text);
    EXPECT_EQ(form.scheme, f.scheme);
    EXPECT_EQ(form.authority, f.authority);
    EXPECT_EQ(form.host, f.host);
  }
}

TEST(HttpClientErrorTest, CommonFailuresSpeakGermanAndKeepTheDetail) {
  testing_support::TempDir tmp;
  // The stranger CA is not in caFile, so certificates it issues fail verification.
  testing_support::TestCA ca, stranger("Fremde Test-CA");
  const auto good = ca.issue("127.0.0.1");
  // The two offsets give a certificate whose validity has already ended.
  const auto expired = ca.issue("127.0.0.1", -2 * 86400, -86400);
  const auto otherName = ca.issue("other.test");
  const auto untrusted = stranger.issue("127.0.0.1");
  testing_support::TlsLoopbackServer goodSrv(good.cert.get(), good.key.get());
  testing_support::TlsLoopbackServer expiredSrv(expired.cert.get(), expired.key.get());
  testing_support::TlsLoopbackServer otherSrv(otherName.cert.get(), otherName.key.get());
  testing_support::TlsLoopbackServer untrustedSrv(untrusted.cert.get(), untrusted.key.get());
  for (auto* srv : {&goodSrv, &expiredSrv, &otherSrv, &untrustedSrv}) {
    srv->server().Get("/",
                      [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    srv->start();
  }
  testing_support::ClosedPort closed;
  ClientSettings settings;
  settings.timeout = 10s;
  settings.caFile = ca.writePEM(tmp / "ca.pem");
  auto client = HttpClient::create(settings);

  Collect ok;
  ASSERT_THAT(client->send(base::Context::background(), get(goodSrv.url()), ok), Succeeded());
  EXPECT_EQ(ok.body, "ok");

  struct Case {
    std::string url, german, detail;
  } cases[] = {
      {closed.url(), "Verbindung abgelehnt", "Connection refused"},
      {expiredSrv.url(), "Zertifikat des Servers ist abgelaufen", "certificate has expired"},
      {otherSrv.url(), "Zertifikat des Servers gilt für einen anderen Namen", "127.0.0.1"},
      {untrustedSrv.url(), "Zertifikat des Servers ist nicht vertrauenswürdig", "SSL certificate problem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Collect got;
    auto err = client->send(base::Context::background(), get(c.url), got);
    // Each failure reads a German phrase, then the underlying detail in parentheses.
    EXPECT_THAT(err, FailedStartingWith("GET " + c.url + ": " + c.german + " ("));
    EXPECT_THAT(err.text(), HasSubstr(c.detail));
  }
  Collect refused;
  // The translated refusal still carries the ECONNREFUSED code.
  EXPECT_TRUE(base::hasCode(client->send(base::Context::background(), get(closed.url()), refused),
                            std::errc::connection_refused));
}

TEST(HttpClientErrorTest, UnknownNameSpeaksGerman) {
  base::Error err;
  // Runs in a network namespace of its own, so the lookup of the name fails whatever the host's
  // resolver would answer; skipped when no such namespace can be made.
  const bool isolated = testing_support::runIsolatedFromNetwork([&] {
    Collect c;
    err = NewHttpClient(10s)->send(base::Context::background(), get("http://nowhere.invalid/m.json"), c);
  });
  if (!isolated) GTEST_SKIP() << "no network namespace of our own (needs CAP_SYS_ADMIN)";
  EXPECT_THAT(err, FailedStartingWith("GET http://nowhere.invalid/m.json: Servername nicht gefunden ("));
  // The detail in parentheses names the host that was not found.
  EXPECT_THAT(err.text(), HasSubstr("nowhere.invalid)"));
}

}  // namespace
}  // namespace update
