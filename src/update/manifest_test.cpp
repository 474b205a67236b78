/*
 * Tests the manifest path end to end: FetchManifest against a loopback HTTP server for status
 * handling, redirects, the body limit, schema and address checks and transport failures, then
 * resolveReleaseURLs, parseManifest and Release::ArtifactFor called directly. Each fixture test
 * registers its handlers with serve or srv.server().Get before srv.start(), then calls fetch,
 * which goes through one shared HttpClient with a background context and no bytes check. The two
 * matchers judge a base::Result by its error text, either whole or by prefix, so the exact German
 * messages are part of what is checked.
 */
#include "update/manifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "support/error_matchers.h"
#include "support/loopback_server.h"
#include "support/raw_socket.h"

namespace update {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing_support::LoopbackServer;

// A successful result never matches; otherwise the whole error text must equal `text`, and the
// listener prints the actual text so a mismatch shows both.
MATCHER_P(FailsWith, text, "fails with \"" + std::string(text) + "\"") {
  if (arg) {
    *result_listener << "succeeded";
    return false;
  }
  *result_listener << "text is \"" << arg.error().text() << "\"";
  return arg.error().text() == text;
}

// Same as FailsWith but only the start is compared, for errors whose tail comes from the decoder,
// the URL parser or the operating system.
MATCHER_P(FailsStartingWith, prefix, "fails with a text starting \"" + std::string(prefix) + "\"") {
  if (arg) {
    *result_listener << "succeeded";
    return false;
  }
  *result_listener << "text is \"" << arg.error().text() << "\"";
  return arg.error().text().starts_with(prefix);
}

// One manifest covers each address form: relative ("launcher.zip", "files/client.zip"),
// root-relative ("/abs/app.zip"), empty (artifact "same") and absolute https. The client's own
// "desktop" carries an ftp address that FetchManifest must leave alone, since only Launcher,
// Client and Launcher.Desktop are resolved.
const char* kManifest = R"({
  "schema_version": 1,
  "launcher": {
    "version": "0.7.0",
    "artifacts": {"darwin-amd64": {"url": "launcher.zip", "sha256": "ab"}},
    "desktop": {"version": "0.7.0", "artifacts": {"darwin-amd64": {"url": "/abs/app.zip", "sha256": "cd", "format": "app-zip"}}}
  },
  "client": {
    "version": "2.1.0",
    "artifacts": {
      "darwin-amd64": {"url": "files/client.zip", "sha256": "ef", "size": 1234, "executable": "Game.app/run",
                       "index": {"url": "files/client.zip.index.json", "sha256": "12", "size": 56}},
      "same": {"url": "", "sha256": "00"}
    },
    "downloads": {"notes": {"url": "https://cdn.test/notes.txt"}},
    "desktop": {"artifacts": {"x": {"url": "ftp://elsewhere.test/x"}}}
  }
})";

class FetchManifestTest : public testing::Test {
 protected:
  // The body is moved into the handler, so each registered path owns its copy; the status is set
  // even for 204 and 304, where a body is still supplied.
  void serve(const std::string& path, std::string body, int status = 200) {
    srv.server().Get(path, [body = std::move(body), status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
  }
  // srv.url(path) gives the absolute loopback address; the background context has no deadline and
  // is never cancelled.
  base::Result<Manifest> fetch(const std::string& path) {
    return FetchManifest(base::Context::background(), *client, srv.url(path));
  }

  LoopbackServer srv;
  std::shared_ptr<HttpClient> client = NewHttpClient(10s);
};

TEST_F(FetchManifestTest, LoadsAndResolvesAgainstTheManifestAddress) {
  serve("/updates/manifest.json", kManifest);
  srv.start();
  auto m = fetch("/updates/manifest.json");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->SchemaVersion, 1);
  EXPECT_EQ(m->Client.Version, "2.1.0");
  const auto& client = m->Client.Artifacts.at("darwin-amd64");
  EXPECT_EQ(client.URL, srv.url("/updates/files/client.zip"));
  EXPECT_EQ(client.Size, 1234);
  EXPECT_EQ(client.Executable, "Game.app/run");
  ASSERT_TRUE(client.Index);
  EXPECT_EQ(client.Index->URL, srv.url("/updates/files/client.zip.index.json"));
  EXPECT_EQ(client.Index->SHA256, "12");
  EXPECT_EQ(client.Index->Size, 56);
  // An empty URL resolves to the base itself, so "same" ends up pointing at the manifest; it names
  // no index, so Index stays absent.
  EXPECT_EQ(m->Client.Artifacts.at("same").URL, srv.url("/updates/manifest.json"));
  EXPECT_FALSE(m->Client.Artifacts.at("same").Index);
  EXPECT_EQ(m->Client.Downloads.at("notes").URL, "https://cdn.test/notes.txt");
  EXPECT_EQ(m->Launcher.Artifacts.at("darwin-amd64").URL, srv.url("/updates/launcher.zip"));
  ASSERT_TRUE(m->Launcher.Desktop);
  EXPECT_EQ(m->Launcher.Desktop->Artifacts.at("darwin-amd64").URL, srv.url("/abs/app.zip"));
  EXPECT_EQ(m->Launcher.Desktop->Artifacts.at("darwin-amd64").Format, "app-zip");
  // The client's own "desktop" release is not resolved, so its ftp address stays.
  ASSERT_TRUE(m->Client.Desktop);
  EXPECT_EQ(m->Client.Desktop->Artifacts.at("x").URL, "ftp://elsewhere.test/x");
}

// The base is the address of the final response: after the 302 from /old/manifest.json,
// "files/client.zip" resolves to /new/dir/files/client.zip, not /old/files/client.zip.
TEST_F(FetchManifestTest, RelativeAddressesFollowTheRedirect) {
  srv.server().Get("/old/manifest.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/new/dir/manifest.json", 302);
  });
  serve("/new/dir/manifest.json", kManifest);
  srv.start();
  auto m = fetch("/old/manifest.json");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->Client.Artifacts.at("darwin-amd64").URL, srv.url("/new/dir/files/client.zip"));
}

// 206 and 304 are refused like 404, so a partial or cached answer never passes as a manifest; 404
// keeps the notFound code while 304 maps to unknown.
TEST_F(FetchManifestTest, OnlyStatus200IsAccepted) {
  for (int status : {204, 206, 304, 404}) serve("/s" + std::to_string(status), kManifest, status);
  srv.start();
  EXPECT_THAT(fetch("/s204"), FailsWith("Manifest laden: HTTP 204 No Content"));
  EXPECT_THAT(fetch("/s206"), FailsWith("Manifest laden: HTTP 206 Partial Content"));
  EXPECT_THAT(fetch("/s304"), FailsWith("Manifest laden: HTTP 304 Not Modified"));
  EXPECT_THAT(fetch("/s404"), FailsWith("Manifest laden: HTTP 404 Not Found"));
  EXPECT_TRUE(fetch("/s404").error().is(base::ErrorCode::notFound));
  EXPECT_TRUE(fetch("/s304").error().is(base::ErrorCode::unknown));
}

// exact is head + (limit − head − 1) spaces + "}", exactly kManifestLimit bytes, and parses; over
// has one more space, so its closing brace lies past the limit and the reader sees an unclosed
// object.
TEST_F(FetchManifestTest, ReadsAtMostOneMebibyte) {
  std::string head = R"({"schema_version": 1, "client": {"version": "1.0.0"})";
  std::string exact = head + std::string(kManifestLimit - head.size() - 1, ' ') + "}";
  ASSERT_EQ(exact.size(), kManifestLimit);
  std::string over = head + std::string(kManifestLimit - head.size(), ' ') + "}";
  serve("/exact", exact);
  serve("/over", over);
  // An endless body is cut at the limit, not read on.
  srv.server().Get("/endless", [](const httplib::Request&, httplib::Response& res) {
    // Writes an opening string, then 16 KiB chunks of 'a' with no end; the client must stop at the
    // limit and fail on the unterminated string.
    res.set_chunked_content_provider("application/json", [](size_t offset, httplib::DataSink& sink) {
      if (offset > 8 * kManifestLimit) return false;  // the test failed; end anyway
      std::string part = offset == 0 ? R"({"schema_version": 1, "x": ")" : std::string(16384, 'a');
      return sink.write(part.data(), part.size());
    });
  });
  srv.start();
  auto ok = fetch("/exact");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->Client.Version, "1.0.0");
  EXPECT_THAT(fetch("/over"), FailsStartingWith("Manifest lesen: "));
  EXPECT_THAT(fetch("/endless"), FailsStartingWith("Manifest lesen: "));
}

// A missing schema_version reads as 0 and fails the version check, while 1.0 is refused by the
// decoder as a non-integer. Address errors are prefixed by the release they occur in: Client-,
// Launcher- or Desktop-Launcher-Artefakte.
TEST_F(FetchManifestTest, SchemaAndAddressFailures) {
  serve("/missing", R"({"client": {}})");
  serve("/two", R"({"schema_version": 2})");
  serve("/fraction", R"({"schema_version": 1.0})");
  serve("/ftp", R"({"schema_version": 1, "client": {"artifacts": {"darwin-amd64": {"url": "ftp://x.test/c.zip"}}}})");
  serve("/launcher", R"({"schema_version": 1, "launcher": {"downloads": {"a b": {"url": "http://[::1"}}}})");
  serve("/nohost", R"({"schema_version": 1, "client": {"artifacts": {"k": {"url": "http:///cdn.test/c.zip"}}}})");
  serve("/mailto", R"({"schema_version": 1, "client": {"downloads": {"k": {"url": "mailto:ops@cdn.test"}}}})");
  serve("/desktop",
        R"({"schema_version": 1, "launcher": {"desktop": {"artifacts": {"k": {"url": "file:///etc/passwd"}}}}})");
  srv.start();
  EXPECT_THAT(fetch("/missing"), FailsWith("nicht unterstützte Manifest-Version 0"));
  EXPECT_THAT(fetch("/two"), FailsWith("nicht unterstützte Manifest-Version 2"));
  EXPECT_THAT(fetch("/fraction"), FailsStartingWith("Manifest lesen: "));
  EXPECT_THAT(fetch("/ftp"), FailsWith("Client-Artefakte: URL für \"darwin-amd64\" verwendet \"ftp\" statt HTTP(S)"));
  EXPECT_THAT(fetch("/launcher"), FailsStartingWith("Launcher-Artefakte: URL für \"a b\": "));
  EXPECT_THAT(fetch("/nohost"), FailsWith("Client-Artefakte: URL für \"k\": ungültige URL (kein Servername)"));
  EXPECT_THAT(fetch("/mailto"), FailsWith("Client-Artefakte: URL für \"k\" verwendet \"mailto\" statt HTTP(S)"));
  EXPECT_THAT(fetch("/desktop"),
              FailsWith("Desktop-Launcher-Artefakte: URL für \"k\" verwendet \"file\" statt HTTP(S)"));
}

// Three stages fail differently: an unparsable address before any request ("Manifest-Anfrage
// erstellen"), a refused connection with its errc kept for base::hasCode, and a context cancelled
// before the call, which is still recognisable through isCancelled.
TEST_F(FetchManifestTest, RequestAndTransportFailures) {
  EXPECT_THAT(FetchManifest(base::Context::background(), *client, "::kaputt"),
              FailsStartingWith("Manifest-Anfrage erstellen: "));
  testing_support::ClosedPort closed;
  const std::string url = closed.url("/manifest.json");
  auto refused = FetchManifest(base::Context::background(), *client, url);
  EXPECT_THAT(refused, FailsStartingWith("Manifest laden: GET " + url + ": "));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::hasCode(refused.error(), std::errc::connection_refused));

  // cancel runs before FetchManifest, so the request is cancelled from the start rather than
  // mid-transfer.
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  cancel();
  auto cancelled = FetchManifest(ctx, *client, url);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(base::isCancelled(cancelled.error()));
  EXPECT_THAT(cancelled.error().text(), testing::StartsWith("Manifest laden: "));
}

TEST_F(FetchManifestTest, HostlessAddressIsRefusedBeforeAnyRequest) {
  // The handler runs on the server's thread, hence the atomic counter; zero hits after stop shows
  // the refusal came before any connection.
  std::atomic<int> hits{0};
  srv.server().Get("/manifest.json", [&hits](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content(kManifest, "application/json");
  });
  srv.start();
  // The URL library alone would read the host from the path and fetch from there.
  auto m = FetchManifest(base::Context::background(), *client, "http:///" + srv.hostPort() + "/manifest.json");
  EXPECT_THAT(m, FailsWith("Manifest-Anfrage erstellen: ungültige URL (kein Servername)"));
  srv.stop();  // joins the server's thread before `hits` goes
  EXPECT_EQ(hits, 0);
}

// The scheme is checked case-insensitively and reported in lower case ("JavaScript" →
// "javascript"); "//cdn.test/c.zip" takes https from the base, while "https:cdn.test/c.zip" and
// "//" are refused for lacking a host.
TEST(ResolveReleaseURLsTest, AddressesAreJudgedAsTyped) {
  auto base = Url::parse("https://updates.test/releases/manifest.json");
  ASSERT_TRUE(base);
  struct {
    std::string url, error;  // error empty: resolved
  } cases[] = {
      {"files/c.zip", ""},
      {"HTTP://cdn.test/c.zip", ""},
      {"//cdn.test/c.zip", ""},
      {"mailto:ops@updates.test", R"(URL für "k" verwendet "mailto" statt HTTP(S))"},
      {"urn:isbn:3-16-148410-0", R"(URL für "k" verwendet "urn" statt HTTP(S))"},
      {"JavaScript:alert(1)", R"(URL für "k" verwendet "javascript" statt HTTP(S))"},
      {"ftp://cdn.test/c.zip", R"(URL für "k" verwendet "ftp" statt HTTP(S))"},
      {"http:///cdn.test/c.zip", R"(URL für "k": ungültige URL (kein Servername))"},
      {"https:cdn.test/c.zip", R"(URL für "k": ungültige URL (kein Servername))"},
      {"//", R"(URL für "k": ungültige URL (kein Servername))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Release r;
    // Aggregate order is URL, SHA256, Size, Executable, Format; Index is left absent.
    r.Artifacts["k"] = Artifact{c.url, "ab", 0, "", ""};
    auto err = resolveReleaseURLs(r, *base);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.text();
      // Only the scheme of the result is checked here; exact resolved values are covered by the
      // fetch tests.
      EXPECT_THAT(r.Artifacts["k"].URL,
                  testing::AnyOf(testing::StartsWith("https://"), testing::StartsWith("http://")));
    } else {
      EXPECT_EQ(err.text(), c.error);
    }
  }

  // A file index's address is held to the same rules, named after its artifact.
  Release r;
  // The index's error names it "k.index", after its artifact's key.
  r.Artifacts["k"] = Artifact{"c.zip", "ab", 0, "", "", ArtifactIndex{"ftp://cdn.test/c.json", "cd", 1}};
  EXPECT_EQ(resolveReleaseURLs(r, *base).text(), R"(URL für "k.index" verwendet "ftp" statt HTTP(S))");
  r.Artifacts["k"].Index->URL = "c.zip.index.json";
  EXPECT_FALSE(resolveReleaseURLs(r, *base));
  // The index address resolves like an artifact's, against the manifest's folder /releases/.
  EXPECT_EQ(r.Artifacts["k"].Index->URL, "https://updates.test/releases/c.zip.index.json");
}

// A 10000-character key is only partly quoted: the message starts with the key yet stays under 300
// characters.
TEST(ParseManifestTest, MessagesQuoteOnlyAShortPrefixOfTheInput) {
  const std::string longKey(10000, 'k');
  Release r;
  r.Artifacts[longKey] = Artifact{"ftp://x.test/c.zip", "ab", 0, "", ""};
  auto err = resolveReleaseURLs(r, *Url::parse("https://updates.test/m.json"));
  EXPECT_THAT(err.text(), testing::StartsWith("URL für \"kkk"));
  EXPECT_LT(err.text().size(), 300u);

  // A string the reader fails on, a mebibyte long: the reader's message quotes it.
  for (const std::string& body : {R"({"schema_version": ")" + std::string(kManifestLimit, 'a'),
                                  R"({")" + longKey + R"(": 1, "client": {"artifacts": {")" + longKey + R"(": 7}}})"}) {
    // Both bodies fail in the reader, one on a mebibyte-long unterminated string, one on a number
    // where an artifact object belongs under long keys; either message stays under 400 characters.
    auto m = parseManifest(body);
    ASSERT_FALSE(m);
    EXPECT_LT(m.error().text().size(), 400u) << m.error().text().substr(0, 400);
  }
}

// The opening `{"schema_version": "` is 20 bytes, so the first body is exactly kManifestLimit =
// 1048576 bytes and the error sits at column 1048577, one past the end; likewise `{"client": {` is
// 12 bytes, giving column 13, and \xff is the 8th byte of its line. The range error for 1e999999
// carries no position, and quoted input is cut with "…".
TEST(ParseManifestTest, ReaderErrorsAreGermanWithTheirPosition) {
  const struct {
    std::string body, message;
  } cases[] = {
      {R"({"schema_version": ")" + std::string(kManifestLimit - 20, 'a'),
       "JSON-Fehler in Zeile 1, Spalte 1048577: Text ohne schließendes Anführungszeichen (zuletzt gelesen: "
       "\"\\\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"…)"},
      {"{\n  \"schema_version\": 1,\n}", "JSON-Fehler in Zeile 3, Spalte 1: unerwartetes Element"},
      {R"({"client": {)", "JSON-Fehler in Zeile 1, Spalte 13: die Daten enden vorzeitig"},
      {R"([tru])", "JSON-Fehler in Zeile 1, Spalte 5: ungültiger Wert (zuletzt gelesen: \"[tru]\")"},
      {R"({"schema_version": 1e999999})", "JSON-Fehler: Zahl außerhalb des darstellbaren Bereichs (zuletzt gelesen: "
                                          "\"1e999999\")"},
      {"{\"a\": \"\xff\"}", "JSON-Fehler in Zeile 1, Spalte 8: ungültiges UTF-8 (zuletzt gelesen: \"\\\"\\xff\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    EXPECT_THAT(parseManifest(c.body), FailsWith(c.message));
  }
}

// Member names match in any case, unknown members and nulls are skipped, data after the first
// value is ignored, and a value of the wrong type, a fraction, an int64 overflow or a non-object
// top level is refused.
TEST(ParseManifestTest, ReaderRules) {
  struct Case {
    std::string name, json;
    bool ok;
  } cases[] = {
      {"names in any letter case",
       R"({"Schema_Version": 1, "CLIENT": {"Artifacts": {"k": {"URL": "u", "Sha256": "s", "SIZE": 5}}}})", true},
      {"unknown members and nulls", R"({"schema_version": 1, "extra": [1, {"a": null}], "client": null})", true},
      {"trailing object", R"({"schema_version": 1} {"schema_version": 2})", true},
      {"trailing text", R"({"schema_version": 1} und noch Text)", true},
      {"index in any letter case",
       R"({"client": {"artifacts": {"k": {"INDEX": {"Url": "i.json", "SHA256": "x", "Size": 7, "later": 1}}}}})", true},
      {"string for index", R"({"client": {"artifacts": {"k": {"index": "i.json"}}}})", false},
      {"number for index url", R"({"client": {"artifacts": {"k": {"index": {"url": 7}}}}})", false},
      {"string for index size", R"({"client": {"artifacts": {"k": {"index": {"size": "7"}}}}})", false},
      {"string for size", R"({"client": {"artifacts": {"k": {"size": "5"}}}})", false},
      {"fraction for size", R"({"client": {"artifacts": {"k": {"size": 5.5}}}})", false},
      {"array for artifacts", R"({"client": {"artifacts": []}})", false},
      {"number for url", R"({"client": {"artifacts": {"k": {"url": 7}}}})", false},
      {"string for desktop", R"({"launcher": {"desktop": "x"}})", false},
      {"too large for int64", R"({"schema_version": 9223372036854775808})", false},
      {"array at the top", R"([1])", false},
      {"invalid UTF-8 in a name", "{\"schema\xff_version\": 1}", false},
      {"truncated", R"({"schema_version": 1, "client": {)", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = parseManifest(c.json);
    EXPECT_EQ(m.has_value(), c.ok) << (m ? "" : m.error().text());
  }
  // Case 0 is parsed again to show that "URL" and "SIZE" land in URL and Size, not only that
  // parsing succeeds.
  auto m = parseManifest(cases[0].json);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->SchemaVersion, 1);
  EXPECT_EQ(m->Client.Artifacts.at("k").URL, "u");
  EXPECT_EQ(m->Client.Artifacts.at("k").Size, 5);
  // With two objects in a row, the first one's version 1 is kept and the trailing object is never
  // read.
  EXPECT_EQ(parseManifest(cases[2].json)->SchemaVersion, 1);
  auto indexed = parseManifest(cases[4].json);
  ASSERT_TRUE(indexed);
  const auto& index = indexed->Client.Artifacts.at("k").Index;
  ASSERT_TRUE(index);
  EXPECT_EQ(index->URL, "i.json");
  EXPECT_EQ(index->SHA256, "x");
  EXPECT_EQ(index->Size, 7);
}

TEST(ParseManifestTest, DeepNestingIsRefusedWithoutCrashing) {
  // 200000 brackets and 100000 nested desktops both stop at the 64-level bound with an error
  // instead of exhausting the stack.
  EXPECT_THAT(parseManifest(std::string(200000, '[')), FailsWith("JSON ist tiefer als 64 Ebenen verschachtelt"));
  std::string desktops = R"({"schema_version": 1, "launcher": )";
  for (int i = 0; i < 100000; ++i) desktops += R"({"desktop": )";
  EXPECT_THAT(parseManifest(desktops), FailsWith("JSON ist tiefer als 64 Ebenen verschachtelt"));

  // 20 desktops give 22 levels (top object, launcher, 20 desktops, inner {} not counted as
  // deeper), under the bound of 64; 21 closing braces match the opening ones.
  std::string nested = R"({"schema_version": 1, "launcher": )";
  for (int i = 0; i < 20; ++i) nested += R"({"desktop": )";
  nested += "{}" + std::string(20, '}') + "}";
  auto ok = parseManifest(nested);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_TRUE(ok->Launcher.Desktop);
}

// Only Artifacts is searched, with an exact, case-sensitive key: a key present only in Downloads
// or differing in case is "kein Artefakt", and a missing URL or SHA256 makes an entry
// "unvollständig".
TEST(ArtifactForTest, LooksUpCompleteEntriesOfArtifactsOnly) {
  Release r;
  r.Artifacts["darwin-amd64"] = Artifact{"https://x.test/c.zip", "ab", 0, "", ""};
  r.Artifacts["no-sha"] = Artifact{"https://x.test/c.zip", "", 0, "", ""};
  r.Artifacts["no-url"] = Artifact{"", "ab", 0, "", ""};
  r.Downloads["linux-amd64"] = Artifact{"https://x.test/l.zip", "ab", 0, "", ""};
  auto a = r.ArtifactFor("darwin-amd64");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->URL, "https://x.test/c.zip");
  EXPECT_THAT(r.ArtifactFor("linux-amd64"), FailsWith("kein Artefakt für Plattform \"linux-amd64\""));
  EXPECT_THAT(r.ArtifactFor("Darwin-amd64"), FailsWith("kein Artefakt für Plattform \"Darwin-amd64\""));
  EXPECT_THAT(r.ArtifactFor("no-sha"), FailsWith("Artefakt für \"no-sha\" ist unvollständig"));
  EXPECT_THAT(r.ArtifactFor("no-url"), FailsWith("Artefakt für \"no-url\" ist unvollständig"));
}

}  // namespace
}  // namespace update
