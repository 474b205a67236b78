/*
 * Tests for Download, DownloadTo with and without Resume, and equalBytes, run against real sockets
 * on the loopback interface. DownloadTest's fixture registers routes on a LoopbackServer: /a.zip
 * answers with a Content-Length, /stream.zip is chunked with no length, and /s<status> returns a
 * fixed status. RawServer sends hand-written responses that lie about their length or end in a
 * reset. Each test downloads into a TempDir and then checks the file's bytes, mode and existence,
 * the progress calls, the request headers seen by the server, and the exact error text and code.
 * The stall and rate tests build their own clients from ClientSettings, because the time-outs and
 * the limiter are fixed when the client is created.
 */
#include "update/download.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "support/error_matchers.h"
#include "support/loopback_server.h"
#include "support/raw_socket.h"
#include "support/read_text.h"
#include "support/sha256_hex.h"
#include "support/temp_dir.h"
#include "support/wait_state.h"

namespace update {
namespace {

using namespace std::chrono_literals;
using testing::AllOf;
using testing::ElementsAre;
using testing::Pair;
using testing_support::FailedStartingWith;
using testing_support::FailedWith;
using testing_support::FailedWithCode;
using testing_support::LoopbackServer;
using testing_support::readText;
using testing_support::Succeeded;
using testing_support::sha256Hex;
using testing_support::TempDir;

// Position-dependent bytes: 'a' + (i * 7 % 26), so i=0 gives 'a', i=1 'h', i=4 'c'. Since 7 and 26
// share no factor, the pattern repeats every 26 bytes. A shift that is not a multiple of 26, such
// as 10000 bytes (10000 % 26 = 16), changes the content and so the digest.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i * 7 % 26);
  return s;
}

// Answers each connection with a fixed byte sequence (which may lie about its
// length) and then closes it, with a reset when asked.
class RawServer {
 public:
  // Serves exactly one connection on its own thread.
  RawServer(std::string reply, bool reset = false) : reply_(std::move(reply)), reset_(reset) {
    fd_ = testing_support::listenOnLoopback(port_, 4);
    thread_ = std::thread([this] { serveOne(); });
  }
  // Shutting the listening socket down makes an accept that never got a connection return, so the
  // join cannot hang.
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/a.zip"; }

 private:
  // The request head is read before replying so the reply does not race the client's request.
  // MSG_NOSIGNAL keeps a client that has already gone from raising SIGPIPE. A linger time of zero
  // makes close send a reset instead of an orderly end.
  void serveOne() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    testing_support::readRequestHead(c);
    (void)!::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    if (reset_) {
      linger l{1, 0};  // close with RST
      ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(c);
  }

  std::string reply_;
  bool reset_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Each test gets a fresh server, temp folder and client with a 10 s overall time-out. Tests may
// replace `body` before calling download, because the routes read it at request time.
class DownloadTest : public testing::Test {
 protected:
  void SetUp() override {
    // set_content sends a Content-Length, so onResponse can refuse a body that is too large before
    // the destination is opened.
    srv.server().Get("/a.zip", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/zip");
    });
    srv.server().Get("/stream.zip", [this](const httplib::Request&, httplib::Response& res) {
      // Chunked with no length, 10000 bytes per call: the announced length is -1, and a limit can
      // only be enforced as the bytes arrive.
      res.set_chunked_content_provider("application/zip", [this](size_t offset, httplib::DataSink& sink) {
        if (offset >= body.size()) {
          sink.done();
          return true;
        }
        auto n = std::min<std::size_t>(10000, body.size() - offset);
        return sink.write(body.data() + offset, n);
      });
    });
    // 304 has no body, so only the other statuses get one.
    for (int status : {206, 304, 404, 410, 503}) {
      srv.server().Get("/s" + std::to_string(status), [status, this](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        if (status != 304) res.set_content(body, "application/zip");
      });
    }
    srv.start();
  }

  // A size of 0 means neither the size check nor a stated total: progress totals then fall back to
  // the response's announced length.
  Artifact artifact(const std::string& path, std::int64_t size = 0) {
    return Artifact{srv.url(path), sha256Hex(body), size, "", ""};
  }
  // A limit of 0 selects kClientDownloadLimit.
  base::Error download(const Artifact& a, std::int64_t limit = 0, const ProgressFunc& progress = {}) {
    return Download(base::Context::background(), *client, dest, limit, progress, a);
  }
  bool destExists() const { return std::filesystem::exists(dest); }

  std::string body = pattern(100000);
  LoopbackServer srv;
  TempDir tmp;
  std::filesystem::path dest = tmp / "artifact.zip";
  std::shared_ptr<HttpClient> client = NewHttpClient(10s);
};

// The existing, longer file proves that the destination is truncated. The upper-case digest
// wrapped in white space proves that decodeDigest trims and accepts either letter case.
TEST_F(DownloadTest, WritesVerifiedBytesAndReportsProgress) {
  ASSERT_THAT(base::writeFile(dest, "old content that is longer than nothing"), Succeeded());
  std::vector<std::pair<std::int64_t, std::int64_t>> calls;
  auto a = artifact("/a.zip", 100000);
  std::string upper = sha256Hex(body);
  std::ranges::transform(upper, upper.begin(), [](char ch) { return static_cast<char>(std::toupper(ch)); });
  a.SHA256 = " " + upper + "\n";
  ASSERT_THAT(download(a, 0, [&](std::int64_t w, std::int64_t t) { calls.emplace_back(w, t); }), Succeeded());
  EXPECT_EQ(base::readFile(dest).value_or(""), body);
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The first call comes from onResponse with 0 written, then one per 32 KiB chunk, the last at
  // 100000. The final (100000, 100000) repeats it from ArtifactSink::finish after the checks.
  EXPECT_THAT(calls, ElementsAre(Pair(0, 100000), Pair(32768, 100000), Pair(65536, 100000), Pair(98304, 100000),
                                 Pair(100000, 100000), Pair(100000, 100000)));
}

// No stated size here, so the total is whatever the response announced: 100000 for /a.zip, -1 for
// the chunked route.
TEST_F(DownloadTest, TotalFallsBackToTheAnnouncedLength) {
  std::vector<std::int64_t> totals;
  auto record = [&](std::int64_t, std::int64_t t) { totals.push_back(t); };
  ASSERT_THAT(download(artifact("/a.zip"), 0, record), Succeeded());
  EXPECT_EQ(totals.front(), 100000);
  totals.clear();
  ASSERT_THAT(download(artifact("/stream.zip"), 0, record), Succeeded());
  EXPECT_EQ(totals.front(), -1);
  EXPECT_EQ(base::readFile(dest).value_or(""), body);
}

TEST_F(DownloadTest, RefusedStatusesLeaveTheDestinationUntouched) {
  ASSERT_THAT(base::writeFile(dest, "keep"), Succeeded());
  const struct {
    const char* path;
    const char* text;
    base::ErrorCode code;  // a success status other than 200 is no refusal, only the wrong answer
  } cases[] = {
      {"/s206", "Artefakt laden: HTTP 206 Partial Content", base::ErrorCode::unknown},
      {"/s304", "Artefakt laden: HTTP 304 Not Modified", base::ErrorCode::unknown},
      {"/s404", "Artefakt laden: HTTP 404 Not Found", base::ErrorCode::notFound},
      {"/s410", "Artefakt laden: HTTP 410 Gone", base::ErrorCode::notFound},
      {"/s503", "Artefakt laden: HTTP 503 Service Unavailable", base::ErrorCode::refusedByServer},
  };
  // Every status is refused in onResponse before the file is opened, so "keep" survives. A 206
  // counts as refused because no range was asked for.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_THAT(download(artifact(c.path)), AllOf(FailedWith(c.text), FailedWithCode(c.code)));
    EXPECT_EQ(base::readFile(dest).value_or(""), "keep");
  }
}

TEST_F(DownloadTest, Limits) {
  ASSERT_THAT(base::writeFile(dest, "keep"), Succeeded());
  // Announced and too large: refused before the destination is opened.
  EXPECT_THAT(download(artifact("/a.zip"), 99999), FailedWith("Artefakt ist größer als das Limit von 99999 Bytes"));
  EXPECT_EQ(base::readFile(dest).value_or(""), "keep");

  // Not announced: the copy stops after limit + 1 bytes and the file goes.
  std::vector<std::int64_t> written;
  // onBody trims each chunk to limit + 1 - written. The last progress call therefore shows 50001,
  // overLimit is set, and finish unlinks the file it created.
  EXPECT_THAT(download(artifact("/stream.zip"), 50000, [&](std::int64_t w, std::int64_t) { written.push_back(w); }),
              FailedWith("Artefakt ist größer als das Limit von 50000 Bytes"));
  EXPECT_EQ(written.back(), 50001);
  EXPECT_FALSE(destExists());

  // A limit equal to the size passes: neither the length check nor written > limit is exceeded.
  EXPECT_THAT(download(artifact("/stream.zip"), 100000), Succeeded());
  EXPECT_THAT(download(artifact("/a.zip"), 100000), Succeeded());
}

TEST_F(DownloadTest, ChecksSizeBeforeDigestAndDeletesOnFailure) {
  // Both size cases report the size mismatch even though a wrong digest is also given, which shows
  // the size is checked first. Digests that fail to decode carry the unknown code rather than
  // integrity.
  struct Case {
    std::string name;
    std::int64_t size;
    std::string sha;
    std::string want;
    // What the bytes failed is integrity; a digest the manifest cannot even state is not.
    base::ErrorCode code = base::ErrorCode::integrity;
  } cases[] = {
      {"short by one", 100001, sha256Hex(body), "Artefaktgröße stimmt nicht: erwartet 100001, erhalten 100000"},
      {"size before digest", 1000, std::string(64, '0'), "Artefaktgröße stimmt nicht: erwartet 1000, erhalten 100000"},
      {"63 digits", 0, sha256Hex(body).substr(1), "ungültige SHA-256-Prüfsumme", base::ErrorCode::unknown},
      {"65 digits", 0, sha256Hex(body) + "0", "ungültige SHA-256-Prüfsumme", base::ErrorCode::unknown},
      {"not hexadecimal", 0, "g" + sha256Hex(body).substr(1), "ungültige SHA-256-Prüfsumme", base::ErrorCode::unknown},
      {"other bytes", 0, sha256Hex(body.substr(1) + "x"), "SHA-256-Prüfsumme stimmt nicht"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Artifact a{srv.url("/a.zip"), c.sha, c.size, "", ""};
    EXPECT_THAT(download(a), AllOf(FailedWith(c.want), FailedWithCode(c.code)));
    EXPECT_FALSE(destExists());
  }
}

// A URL that cannot be parsed, or one without a host, fails before any connection is made.
TEST_F(DownloadTest, TransportFailures) {
  EXPECT_THAT(download(Artifact{"::kaputt", "", 0, "", ""}), FailedStartingWith("Download-Anfrage erstellen: "));
  // The URL library alone would fetch this from the loopback server.
  EXPECT_THAT(download(Artifact{"http:///" + srv.hostPort() + "/a.zip", sha256Hex(body), 0, "", ""}),
              FailedWith("Download-Anfrage erstellen: ungültige URL (kein Servername)"));

  ASSERT_THAT(base::writeFile(dest, "keep"), Succeeded());
  // The server promises 100000 bytes, sends 5000 and closes. The transfer error arrives after the
  // response, so it is wrapped as "Artefakt speichern", and the file opened here is deleted.
  RawServer shortBody("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + body.substr(0, 5000));
  EXPECT_THAT(download(Artifact{shortBody.url(), sha256Hex(body), 0, "", ""}),
              FailedStartingWith("Artefakt speichern: GET " + shortBody.url() + ": "));
  EXPECT_FALSE(destExists());

  // Same, but 70000 bytes followed by a reset instead of a normal close.
  RawServer reset("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + body.substr(0, 70000), true);
  EXPECT_THAT(download(Artifact{reset.url(), sha256Hex(body), 0, "", ""}), FailedStartingWith("Artefakt speichern: "));
  EXPECT_FALSE(destExists());

  // Bytes beyond the announced length are never read.
  RawServer extra("HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\n" + body.substr(0, 10) + "extra");
  // The client stops at the announced 10 bytes. The trailing "extra" would break both the size
  // check and the digest if it were read.
  EXPECT_THAT(download(Artifact{extra.url(), sha256Hex(body.substr(0, 10)), 10, "", ""}), Succeeded());
  EXPECT_EQ(base::readFile(dest).value_or(""), body.substr(0, 10));

  // The missing parent folder makes open fail with ENOENT, which is reported under "Zieldatei
  // erstellen".
  EXPECT_THAT(
      Download(base::Context::background(), *client, tmp / "missing" / "a.zip", 0, {}, artifact("/a.zip")),
      FailedWith("Zieldatei erstellen: open " + (tmp / "missing" / "a.zip").string() + ": No such file or directory"));

  // Refused connections end before any response, so gotResponse stays false: the error reads
  // "Artefakt laden" and the existing file is untouched.
  testing_support::ClosedPort closed;
  ASSERT_THAT(base::writeFile(dest, "keep"), Succeeded());
  auto a = artifact("/a.zip");
  a.URL = closed.url("/a.zip");
  EXPECT_THAT(download(a), FailedStartingWith("Artefakt laden: GET " + a.URL + ": Verbindung abgelehnt ("));
  EXPECT_EQ(base::readFile(dest).value_or(""), "keep");
}

TEST_F(DownloadTest, CancellationMidBodyLeavesNoFile) {
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  auto err = Download(
      ctx, *client, dest, 0,
      [&, cancel = cancel](std::int64_t w, std::int64_t) {
        // The call from onResponse reports 0, so cancelling waits for the first body chunk. The
        // cancellation then ends the transfer mid-body and the new file is unlinked.
        if (w > 0) cancel();
      },
      artifact("/stream.zip"));
  EXPECT_THAT(err, FailedStartingWith("Artefakt speichern: "));
  EXPECT_TRUE(base::isCancelled(err));
  EXPECT_FALSE(destExists());

  auto [done, cancelNow] = base::withCancel(base::Context::background());
  // Cancelled before sending: no response at all, so the error is wrapped as "Artefakt laden" and
  // still recognised as cancelled.
  cancelNow();
  err = Download(done, *client, dest, 0, {}, artifact("/a.zip"));
  EXPECT_THAT(err, FailedStartingWith("Artefakt laden: "));
  EXPECT_TRUE(base::isCancelled(err));
}

TEST_F(DownloadTest, WritesThroughTheCallersDescriptorAndNeverThroughALink) {
  const auto victim = tmp / "victim";
  ASSERT_THAT(base::writeFile(victim, "precious"), Succeeded());

  // The caller's file is created once; whatever later appears under its name is not written.
  base::UniqueFd fd(::open(dest.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  // The name now points to `victim`, but fd still refers to the unlinked inode. All writes must go
  // through fd, so the name is checked only via fstat and pread on fd.
  ASSERT_EQ(::unlink(dest.c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), dest.c_str()), 0);
  ASSERT_THAT(DownloadTo(base::Context::background(), *client, fd.get(), dest, 0, {}, artifact("/a.zip")), Succeeded());
  struct stat st;
  ASSERT_EQ(::fstat(fd.get(), &st), 0);
  EXPECT_EQ(st.st_size, static_cast<off_t>(body.size()));
  std::string got(body.size(), '\0');
  ASSERT_EQ(::pread(fd.get(), got.data(), got.size(), 0), static_cast<ssize_t>(got.size()));
  EXPECT_EQ(got, body);
  EXPECT_EQ(readText(victim), "precious");

  // A failed check empties the caller's file and leaves its name to the caller.
  ASSERT_EQ(::unlink(dest.c_str()), 0);
  fd = base::UniqueFd(::open(dest.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  Artifact wrong{srv.url("/a.zip"), std::string(64, '0'), 0, "", ""};
  // The failed digest truncates the caller's descriptor to 0 but leaves the name in place, because
  // the sink did not open it.
  EXPECT_THAT(DownloadTo(base::Context::background(), *client, fd.get(), dest, 0, {}, wrong),
              FailedWith("SHA-256-Prüfsumme stimmt nicht"));
  ASSERT_EQ(::fstat(fd.get(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_TRUE(destExists());

  // By name, a link is refused rather than followed.
  ASSERT_EQ(::unlink(dest.c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), dest.c_str()), 0);
  // By name, open uses O_NOFOLLOW and fails with ELOOP on the link, so nothing is written through
  // it.
  auto err = download(artifact("/a.zip"));
  EXPECT_THAT(err, FailedStartingWith("Zieldatei erstellen: open "));
  EXPECT_TRUE(base::hasCode(err, std::errc::too_many_symbolic_link_levels));
  EXPECT_EQ(readText(victim), "precious");
}

// The first 60000 bytes are kept; the server answers the range as each case says, and a
// request without a range with the whole body.
TEST_F(DownloadTest, AKeptPartIsContinuedOnlyByTheExactRest) {
  struct Case {
    const char* name;
    int status;
    std::string contentRange;
    // `requests` lists "Range If-Range" for each request the server saw, with "-" for a missing
    // header. A second entry "- -" means a plain request that restarted the download.
    std::size_t from;  // where the answer's bytes start in the body
    std::vector<std::string> requests;
    bool continued;
  } cases[] = {
      {"exact rest", 206, "bytes 60000-99999/100000", 60000, {"bytes=60000- \"v1\""}, true},
      {"whole body instead", 200, "", 0, {"bytes=60000- \"v1\""}, false},
      {"rest from elsewhere", 206, "bytes 50000-99999/100000", 50000, {"bytes=60000- \"v1\"", "- -"}, false},
      {"another total", 206, "bytes 60000-99999/100001", 60000, {"bytes=60000- \"v1\"", "- -"}, false},
      {"range refused", 416, "bytes */100000", 0, {"bytes=60000- \"v1\"", "- -"}, false},
  };
  std::mutex mu;
  const Case* current = nullptr;
  std::vector<std::string> requests;
  LoopbackServer ranges;
  ranges.server().Get("/part.zip", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    const Case& c = *current;
    const auto header = [&](const char* name) { return req.has_header(name) ? req.get_header_value(name) : "-"; };
    // Every request is recorded, including the restart without a Range.
    requests.push_back(header("Range") + " " + header("If-Range"));
    // Clearing the parsed ranges stops httplib from slicing the body by itself, so the status and
    // bytes this handler sets are sent as they are.
    const_cast<httplib::Request&>(req).ranges.clear();
    if (!req.has_header("Range")) return res.set_content(body, "application/zip");
    res.status = c.status;
    if (!c.contentRange.empty()) res.set_header("Content-Range", c.contentRange);
    res.set_content(body.substr(c.from), "application/zip");
  });
  ranges.start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      current = &c;
      requests.clear();
    }
    ASSERT_THAT(base::writeFile(dest, body.substr(0, 60000), 0600), Succeeded());
    base::UniqueFd fd(::open(dest.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(fd);
    // 60000 kept bytes and a quoted strong validator: the conditions under which download asks for
    // bytes=60000- with If-Range.
    Resume resume{.kept = 60000, .validator = "\"v1\""};
    std::int64_t firstWritten = -1;
    const ProgressFunc progress = [&](std::int64_t written, std::int64_t) {
      // The first progress call comes from onResponse with written = start: 60000 when the 206 is
      // accepted, 0 when the file starts again.
      if (firstWritten < 0) firstWritten = written;
    };
    ASSERT_THAT(
        DownloadTo(base::Context::background(), *client, fd.get(), dest, 0, progress,
                   {ranges.url("/part.zip"), sha256Hex(body), static_cast<std::int64_t>(body.size()), "", ""}, resume),
        Succeeded());
    EXPECT_TRUE(readText(dest) == body);
    std::lock_guard lock(mu);
    EXPECT_EQ(requests, c.requests);
    EXPECT_EQ(resume.continued, c.continued);
    EXPECT_EQ(firstWritten, c.continued ? 60000 : 0);
  }

  // A part that holds every byte asks nothing of the server; one whose bytes are wrong
  // is fetched afresh with a plain request.
  for (const bool intact : {true, false}) {
    SCOPED_TRACE(intact ? "complete part" : "complete but damaged part");
    {
      std::lock_guard lock(mu);
      current = &cases[0];
      requests.clear();
    }
    std::string held = body;
    // XOR-ing one byte leaves the size intact, so only the digest check in holdsArtifact can catch
    // the damage.
    if (!intact) held[1000] = static_cast<char>(held[1000] ^ 0x5a);
    ASSERT_THAT(base::writeFile(dest, held, 0600), Succeeded());
    base::UniqueFd fd(::open(dest.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(fd);
    // kept equals the stated size, which takes download's early path that hashes the file instead
    // of sending a request.
    Resume resume{.kept = static_cast<std::int64_t>(body.size()), .validator = "\"v1\""};
    std::int64_t lastWritten = -1;
    const ProgressFunc progress = [&](std::int64_t written, std::int64_t) { lastWritten = written; };
    ASSERT_THAT(
        DownloadTo(base::Context::background(), *client, fd.get(), dest, 0, progress,
                   {ranges.url("/part.zip"), sha256Hex(body), static_cast<std::int64_t>(body.size()), "", ""}, resume),
        Succeeded());
    EXPECT_TRUE(readText(dest) == body);
    EXPECT_EQ(lastWritten, static_cast<std::int64_t>(body.size()));
    // An intact part sets continued without any request. A damaged one resets kept to 0 and is
    // fetched with one plain request, so continued stays false.
    EXPECT_EQ(resume.continued, intact);
    std::lock_guard lock(mu);
    EXPECT_EQ(requests, intact ? std::vector<std::string>{} : std::vector<std::string>{"- -"});
  }

  // A validator that is not exactly one (a damaged or planted record) never reaches a
  // request, and the kept bytes are worth nothing without it: afresh, with a plain request.
  for (const std::string validator : {"\"v1\"\r\nX-Eingeschleust: 1", "v1", "W/\"v1\""}) {
    SCOPED_TRACE(validator);
    {
      std::lock_guard lock(mu);
      current = &cases[0];
      requests.clear();
    }
    ASSERT_THAT(base::writeFile(dest, body.substr(0, 60000), 0600), Succeeded());
    base::UniqueFd fd(::open(dest.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(fd);
    Resume resume{.kept = 60000, .validator = validator};
    ASSERT_THAT(
        DownloadTo(base::Context::background(), *client, fd.get(), dest, 0, {},
                   {ranges.url("/part.zip"), sha256Hex(body), static_cast<std::int64_t>(body.size()), "", ""}, resume),
        Succeeded());
    EXPECT_TRUE(readText(dest) == body);
    EXPECT_FALSE(resume.continued);
    std::lock_guard lock(mu);
    EXPECT_EQ(requests, std::vector<std::string>{"- -"});
  }

  // A lost connection keeps what arrived (all that the client was handed), for the next run.
  const std::string large = pattern(400000);
  ASSERT_THAT(base::writeFile(dest, "", 0600), Succeeded());
  base::UniqueFd fd(::open(dest.c_str(), O_RDWR | O_CLOEXEC));
  Resume resume;
  // Announces 400000 bytes with an ETag, sends 300000 and closes. With a Resume, the sink drains
  // the pipeline and keeps the bytes instead of emptying the file.
  RawServer cut("HTTP/1.1 200 OK\r\nContent-Length: 400000\r\nETag: \"v2\"\r\n\r\n" + large.substr(0, 300000));
  Artifact a{cut.url(), sha256Hex(large), static_cast<std::int64_t>(large.size()), "", ""};
  EXPECT_THAT(DownloadTo(base::Context::background(), *client, fd.get(), dest, 0, {}, a, resume),
              FailedStartingWith("Artefakt speichern: "));
  EXPECT_GT(resume.kept, 0);
  // kept is the count that reached onBody. The client may not have handed over all 300000 bytes
  // before the error, so only a range is checked.
  EXPECT_LE(resume.kept, 300000);
  // The validator comes from this response's ETag, ready for the next run's If-Range.
  EXPECT_EQ(resume.validator, "\"v2\"");
  EXPECT_TRUE(readText(dest) == large.substr(0, static_cast<std::size_t>(resume.kept)));
}

TEST_F(DownloadTest, LargeBodyKeepsEveryByteInOrder) {
  // Several MiB with a tail that is no multiple of any block or sector size.
  body = pattern((std::size_t{5} << 20) + 12345);
  for (auto* path : {"/a.zip", "/stream.zip"}) {
    SCOPED_TRACE(path);
    std::int64_t last = 0, calls = 0;
    ASSERT_THAT(download(artifact(path, static_cast<std::int64_t>(body.size())), 0,
                         [&](std::int64_t w, std::int64_t) {
                           EXPECT_GE(w, last);
                           last = w;
                           ++calls;
                         }),
                Succeeded());
    EXPECT_EQ(last, static_cast<std::int64_t>(body.size()));
    // 5 MiB / 32 KiB = 160 body chunks, plus the calls from onResponse and finish.
    EXPECT_GT(calls, 160);  // one call per 32 KiB chunk at least
    EXPECT_TRUE(base::readFile(dest, body.size() + 1).value_or("") == body);
  }
}

TEST_F(DownloadTest, WriteFailureDeletesTheFile) {
  // A file size limit makes the writes fail beyond it, as a full disk would, but
  // with EFBIG: no room the player could make, so even a resumable part is emptied.
  body = pattern(std::size_t{3} << 20);
  ASSERT_THAT(base::writeFile(tmp / "part", "", 0600), Succeeded());
  base::UniqueFd part(::open((tmp / "part").c_str(), O_RDWR | O_CLOEXEC));
  Resume resume;
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // With SIGXFSZ ignored, writing past RLIMIT_FSIZE returns EFBIG instead of killing the test
  // process.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  // Just over 1 MiB, so the first 2 MiB block fails partway through.
  small.rlim_cur = (1 << 20) + 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto err = download(artifact("/a.zip"));
  auto partErr = DownloadTo(base::Context::background(), *client, part.get(), tmp / "part", 0, {},
                            artifact("/a.zip", static_cast<std::int64_t>(body.size())), resume);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  // The limits are restored before any expectation, so that later output is not limited as well.
  EXPECT_THAT(err, FailedWith("Artefakt speichern: write " + dest.string() + ": File too large"));
  EXPECT_FALSE(destExists());
  EXPECT_THAT(partErr, FailedWith("Artefakt speichern: write " + (tmp / "part").string() + ": File too large"));
  EXPECT_FALSE(partErr.is(base::ErrorCode::noSpace));
  // EFBIG is not noSpace, so writeFailed discards: the resumable part is truncated to 0 and kept
  // is reset to 0.
  EXPECT_EQ(resume.kept, 0);
  EXPECT_EQ(std::filesystem::file_size(tmp / "part"), 0u);
}

// The client's overall time-out bounds an artifact only until its response head;
// after that a stall limit does, so a slow line still finishes and a dead one ends.
TEST(DownloadStallTest, StallLimitInsteadOfOverallTimeoutForTheBody) {
  TempDir tmp;
  const auto dest = tmp / "artifact.zip";
  const std::string body = pattern(40000);
  // Declared before srv so it is destroyed after the server whose handler threads read it.
  std::atomic<bool> release{false};  // routes read these: declared before the server
  LoopbackServer srv;
  srv.server().Get("/stalls", [&](const httplib::Request&, httplib::Response& res) {
    // Announces 40000 bytes, sends 100, then sends nothing more, so the stall limit of fewer than
    // 1024 bytes in 700 ms ends the download.
    res.set_content_provider(body.size(), "application/zip", [&](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset > 0) {
        // Nothing more until the test is over; bounded in case it is not.
        testing_support::waitUntil([&] { return release.load(); }, 10s, 10ms);
        return false;
      }
      return sink.write(body.data(), 100);
    });
  });
  srv.server().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/zip", [&](size_t offset, httplib::DataSink& sink) {
      if (offset >= body.size()) {
        sink.done();
        return true;
      }
      // About 40 KiB/s: 2 KiB every 50 ms, a second in all, twice the overall time-out.
      std::this_thread::sleep_for(50ms);
      return sink.write(body.data() + offset, std::min<std::size_t>(2048, body.size() - offset));
    });
  });
  srv.start();
  testing_support::SilentServer silent;
  ClientSettings settings;
  settings.timeout = 500ms;
  settings.stallTime = 700ms;
  settings.stallBytes = 1024;
  auto client = HttpClient::create(settings);
  auto fetch = [&](const std::string& url) {
    return Download(base::Context::background(), *client, dest, 0, {}, Artifact{url, sha256Hex(body), 0, "", ""});
  };

  EXPECT_THAT(fetch(srv.url("/slow")), Succeeded());
  EXPECT_EQ(base::readFile(dest).value_or(""), body);

  EXPECT_THAT(fetch(srv.url("/stalls")), FailedWith("Artefakt speichern: GET " + srv.url("/stalls") +
                                                    ": Download stockt: in 700 ms kamen weniger als 1024 Bytes an"));
  // Releasing the handler lets the server thread finish before srv is destroyed.
  release = true;
  EXPECT_FALSE(std::filesystem::exists(dest));

  // No head at all: the overall time-out still holds until one arrives.
  auto err = fetch(silent.url("/a.zip"));
  EXPECT_THAT(err,
              FailedWith("Artefakt laden: GET " + silent.url("/a.zip") + ": Zeitlimit des HTTP-Clients überschritten"));
  EXPECT_TRUE(base::isDeadlineExceeded(err));
}

// A download budget holds the whole transfer back from the first byte, and a change
// reaches a download in flight. Only lower bounds on time: a busy machine can only
// make the download slower.
class LimitedDownloadTest : public testing::Test {
 protected:
  void SetUp() override {
    srv.server().Get("/big.zip", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/zip");
    });
    srv.start();
    ClientSettings settings;
    // The client keeps the shared limiter, so setRate on this object also affects a download
    // already in flight.
    settings.limiter = limiter;
    client = HttpClient::create(settings);
  }

  // Downloads the body; `seen` gets the bytes written and the seconds since the start.
  base::Error download(const std::function<void(std::int64_t written, double seconds)>& seen) {
    const auto start = std::chrono::steady_clock::now();
    return Download(
        base::Context::background(), *client, tmp / "big.zip", 0,
        [&](std::int64_t written, std::int64_t) {
          seen(written, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        },
        Artifact{srv.url("/big.zip"), sha256Hex(body), static_cast<std::int64_t>(body.size()), "", ""});
  }

  const std::string body = pattern(3'000'000);
  LoopbackServer srv;
  TempDir tmp;
  std::shared_ptr<RateLimiter> limiter = std::make_shared<RateLimiter>();
  std::shared_ptr<HttpClient> client;
};

TEST_F(LimitedDownloadTest, TakesAsLongAsTheRateSays) {
  limiter->setRate(1'000'000);
  std::int64_t withinFirstSecond = 0;
  double seconds = 0;
  ASSERT_THAT(download([&](std::int64_t written, double at) {
                // Keeps the last byte count reported before the one-second mark.
                if (at < 1.0) withinFirstSecond = written;
                seconds = at;
              }),
              Succeeded());
  EXPECT_EQ(base::readFile(tmp / "big.zip").value_or(""), body);
  // 3 MB at 1 MB/s: three seconds, less at most what the bucket saves up.
  EXPECT_GE(seconds, 2.5);
  EXPECT_LE(withinFirstSecond, 1'500'000);
}

TEST_F(LimitedDownloadTest, AChangeReachesTheRunningDownload) {
  // At 100 kB/s this would take half a minute; once under way the limit goes.
  limiter->setRate(100'000);
  double lifted = -1, seconds = 0;
  ASSERT_THAT(download([&](std::int64_t written, double at) {
                // At 100 kB/s, 100000 bytes should take about a second; lifting the limit once
                // that point is reached must cut the remaining 29 s.
                if (written >= 100'000 && lifted < 0) {
                  limiter->setRate(0);
                  lifted = at;
                }
                seconds = at;
              }),
              Succeeded());
  // Checks that the limit held back the first 100000 bytes for at least half a second.
  EXPECT_GE(lifted, 0.5);
  EXPECT_LT(seconds, 15.0);
}

TEST(EqualBytesTest, ComparesWholeSequences) {
  const unsigned char a[] = {1, 2, 3}, b[] = {1, 2, 4}, c[] = {1, 2};
  EXPECT_TRUE(equalBytes(a, a));
  EXPECT_FALSE(equalBytes(a, b));
  // Sequences of different length are unequal even when one is a prefix of the other; two empty
  // spans are equal.
  EXPECT_FALSE(equalBytes(a, c));
  EXPECT_TRUE(equalBytes({}, {}));
}

}  // namespace
}  // namespace update
