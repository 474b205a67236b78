// orvn-publish as a real process: its server over real sockets, its exit statuses, and
// manifests that the launcher's own reader and download accept.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "build_config.h"
#include "publish/demo.h"
#include "publish/release_files.h"
#include "support/error_matchers.h"
#include "support/loopback_server.h"
#include "support/nginx_server.h"
#include "support/raw_socket.h"
#include "support/release_server.h"
#include "support/run_process.h"
#include "support/temp_dir.h"
#include "update/download.h"
#include "update/file_index.h"
#include "update/http.h"
#include "update/manifest.h"
#include "update/publication.h"
#include "update/signature.h"
#include "update/version.h"

// Declared so that posix_spawn can hand the spawned server this test process's own environment,
// which has the proxy variables cleared.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::StartsWith;
using testing_support::Succeeded;

// The publisher binary from the build configuration, used both as the path that posix_spawn runs
// and as argv[0] of every command the tests run.
constexpr char kPublish[] = ORVN_PUBLISH_BIN;
// The launcher's client takes proxies from the environment; loopback traffic must not meet one.
[[maybe_unused]] const bool kNoProxy = testing_support::kProxyEnvironmentCleared;

// `orvn-publish serve` running in the background, with the port it announced.
class ServeProcess {
 public:
  // Spawns `orvn-publish serve` and blocks until its ready line names a port, or 20 s have passed.
  // The port stays 0 if the pipe, the spawn or the ready line fails, so each test checks port() >
  // 0 before it sends anything. `extra` holds the serve options and the folder, appended after the
  // fixed port option.
  explicit ServeProcess(const std::vector<std::string>& extra) {
    int fds[2];
    // Both ends are close-on-exec. dup2 onto descriptor 2 clears that flag on the copy only, so
    // the child keeps just its standard error and no stray pipe end.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2";
      return;
    }
    // Port 0 lets the kernel pick a free port, so tests can run side by side. The real port is
    // read back from the ready line.
    std::vector<std::string> args = {kPublish, "serve", "-port", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    // posix_spawn takes mutable char pointers. They point into `args`, which must outlive the
    // spawn call.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // In the child, the pipe's write end replaces standard error, which is where the server prints
    // its ready line and its request log.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    // A failed spawn is recorded and construction goes on. With the parent's write end closed just
    // below, the read loop then meets end of file at once, and port_ stays 0.
    if (::posix_spawn(&pid_, kPublish, &fa, nullptr, argv.data(), environ) != 0) ADD_FAILURE() << "posix_spawn";
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    // The parent keeps only the read end. Once the child exits, read returns 0, and that ends
    // every readSome loop.
    err_ = fds[0];
    // The ready line the server prints to standard error. The port is the only capture group.
    const std::regex ready(R"(bereit auf http://127\.0\.0\.1:(\d+)/)");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::smatch m;
    // Searches the whole accumulated log after each chunk, so a ready line split across two reads
    // still matches. The loop also stops when readSome gives up on timeout, end of file or a read
    // error.
    while (!std::regex_search(log_, m, ready) && readSome(deadline)) {
    }
    // Searched again because the loop may have ended on readSome rather than on a match. `m` is
    // only trusted after a successful search.
    if (std::regex_search(log_, m, ready)) port_ = std::stoi(m[1]);
    EXPECT_GT(port_, 0) << "no ready line: " << log_;
  }
  // Kills a server that was not stopped, for example after a failed ASSERT, and stop reaps it so
  // no zombie stays behind. After an explicit stop, pid_ is -1 and nothing is signalled.
  ~ServeProcess() {
    if (pid_ > 0) stop(SIGKILL);
    if (err_ >= 0) ::close(err_);
  }
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  // 0 until the ready line has been parsed.
  int port() const { return port_; }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // Sends `sig`, collects the rest of standard error and returns the exit status
  // (-1 for death by a signal or no end within the time limit).
  int stop(int sig) {
    ::kill(pid_, sig);
    // One deadline covers both draining the output and waiting for the exit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Drains standard error until end of file, which comes once the child has exited, or until the
    // deadline. Draining also keeps a chatty child from blocking on a full pipe while it shuts
    // down.
    while (readSome(deadline)) {
    }
    int status = 0;
    // Only a child still running at the deadline is killed here, so that the waitpid below is sure
    // to return. Its status then reads as a signal death, which gives -1.
    if (std::chrono::steady_clock::now() >= deadline) ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    // Cleared so that the destructor never signals a pid that has already been reaped and might be
    // reused.
    pid_ = -1;
    // Example: a server that handles SIGTERM and calls exit(0) gives 0, while one killed by
    // SIGKILL gives -1. The tests expect 0 after SIGTERM or SIGINT.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string& log() const { return log_; }

 private:
  // Appends at most one chunk of standard error to log_. Returns false on deadline, poll timeout
  // or error, end of file, or a read error.
  bool readSome(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Stops before poll, because a zero timeout would only spin and a negative one would block
    // forever.
    if (left.count() <= 0) return false;
    pollfd p{err_, POLLIN, 0};
    // The remaining time is at most 20000 ms here, so it fits in poll's int timeout.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(err_, buf, sizeof buf);
    if (n <= 0) return false;
    log_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  // -1 means no running child, before the spawn and after stop.
  pid_t pid_ = -1;
  // The read end of the pipe, or -1 when pipe2 failed.
  int err_ = -1;
  int port_ = 0;
  // Everything the server wrote to standard error so far. It is complete only after stop.
  std::string log_;
};

// One parsed answer. status stays 0 when no status line was found, and contentLength is empty when
// the header is absent.
struct RawResponse {
  int status = 0;
  std::optional<std::int64_t> contentLength;
  // head runs up to the first blank line, without that blank line. body is everything after it.
  std::string head, body;
};

// One request written byte for byte, so no client library tidies the path first.
// A TCP connection to 127.0.0.1:`port` from the loopback address `from` (all of
// 127/8 is this machine), whose answers are awaited for at most `wait`; -1 on failure.
int connectFrom(const char* from, int port, std::chrono::seconds wait = std::chrono::seconds(10)) {
  // Created first, but its failure is checked only at the bind below. setsockopt on -1 merely
  // fails.
  int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The local address picks the source of the connection. Its port stays 0, so the kernel assigns
  // an ephemeral one.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // SO_RCVTIMEO bounds each recv. A server that stays silent makes recv fail after `wait` instead
  // of hanging the test, and readAnswer relies on this too.
  timeval tv{static_cast<time_t>(wait.count()), 0};
  ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Short-circuits, so bind is not tried on a failed socket. The caller can read errno from the
  // call that failed, as the connection loop does with strerror.
  if (sock < 0 || ::bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Only a descriptor that was actually opened is closed.
    if (sock >= 0) ::close(sock);
    return -1;
  }
  // The caller owns the returned descriptor.
  return sock;
}

// Sends one request on a fresh connection and reads until the server closes it or the receive
// timeout hits. `headers` must be complete lines, each ending in "\r\n". A failed connect records
// a test failure and returns the empty RawResponse.
RawResponse rawRequest(int port, const std::string& method, const std::string& target, const std::string& headers = "",
                       std::chrono::seconds wait = std::chrono::seconds(10)) {
  // Stays all default, with status 0, when connecting fails or no head arrives.
  RawResponse r;
  const int sock = connectFrom("127.0.0.1", port, wait);
  if (sock < 0) {
    ADD_FAILURE() << "connect";
    return r;
  }
  const std::string req =
      method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers + "\r\n";
  // MSG_NOSIGNAL turns a write to an already closed connection into an error instead of a SIGPIPE
  // that would end the test process.
  EXPECT_EQ(::send(sock, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::string all;
  char buf[65536];
  // recv returns 0 when the server closes and -1 when the timeout expires. Either ends the read
  // with whatever has arrived.
  for (ssize_t n; (n = ::recv(sock, buf, sizeof buf, 0)) > 0;) all.append(buf, static_cast<std::size_t>(n));
  ::close(sock);
  const auto split = all.find("\r\n\r\n");
  // With no blank line the answer stays unparsed, and the caller's status check fails on 0.
  if (split == std::string::npos) return r;
  r.head = all.substr(0, split);
  r.body = all.substr(split + 4);
  std::smatch m;
  // Anchored at the start, so only the status line counts, never a number inside a header.
  if (std::regex_search(r.head, m, std::regex(R"(^HTTP/1\.1 (\d{3}))"))) r.status = std::stoi(m[1]);
  // Case-insensitive. The leading "\r\n" anchors the name to the start of a header line, so a name
  // merely ending in Content-Length does not match.
  if (std::regex_search(r.head, m, std::regex(R"(\r\nContent-Length: (\d+))", std::regex::icase))) {
    r.contentLength = std::stoll(m[1]);
  }
  return r;
}

// The value of header `name` in a response head, "" when absent.
std::string headerValue(const std::string& head, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(head, m, std::regex("\r\n" + name + ": ([^\r]*)", std::regex::icase))) return "";
  return m[1];
}

// Seeded with a constant, so equal lengths give equal bytes, and each shorter result is a prefix
// of a longer one. Example: randomBytes(69999) equals the first 69999 bytes of randomBytes(70000),
// which the tampering check relies on.
std::string randomBytes(std::size_t n) {
  std::mt19937_64 rng(42);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Runs the publisher with `args` after its path. A 60 s limit keeps a hung command from stalling
// the suite, and the result carries its exit status and both outputs.
testing_support::RunResult publish(std::vector<std::string> args) {
  args.insert(args.begin(), kPublish);
  return testing_support::runProcess({.argv = args, .timeout = std::chrono::seconds(60)});
}

// Checks a plain file, a large one, an empty one and a doubled slash with "./", which must all be
// served. It also checks ways out of the folder: "..", percent-encoded dots and slashes, an
// encoded NUL, and symlinks to a file and a folder outside it. None of these, nor any folder, may
// be served.
TEST(PublishServe, ServesExactBytesAndNothingOutsideItsFolder) {
  testing_support::TempDir tmp;
  const fs::path root = tmp / "release";
  fs::create_directories(root / "files");
  // The contents are arbitrary. The test only compares bytes.
  const std::string manifest = "{\"schema_version\": 1}\n";
  // Several of the server's read chunks, and not a multiple of any of them.
  const std::string big = randomBytes((3u << 20) + 7);
  // 3 MiB plus 7, so 3145735 bytes.
  ASSERT_THAT(base::writeFile(root / "manifest.json", manifest), Succeeded());
  ASSERT_THAT(base::writeFile(root / "files" / "client.zip", big), Succeeded());
  ASSERT_THAT(base::writeFile(root / "files" / "empty", ""), Succeeded());
  ASSERT_THAT(base::writeFile(tmp / "secret", "geheim"), Succeeded());
  // Both links lie inside the served root but point into tmp, where the secret lives. The server
  // must refuse them even though the request path itself stays inside the root.
  fs::create_symlink(tmp / "secret", root / "link-out");
  fs::create_symlink(tmp.path(), root / "files" / "dir-link-out");

  // Serves tmp/release, so tmp/secret is one level above the root.
  ServeProcess server({root.string()});
  ASSERT_GT(server.port(), 0);
  struct Case {
    std::string method, target;
    int status;
    const std::string* body = nullptr;  // expected bytes of a 200
  };
  // The expected body for the zero-length file.
  const std::string empty;
  // A 403 marks a path the server refuses, and a 404 a path it cannot find. "/" and "/files/" are
  // folders, and they must be 404 rather than a listing.
  const std::vector<Case> cases = {
      {"GET", "/manifest.json", 200, &manifest},
      {"GET", "/files/client.zip", 200, &big},
      {"GET", "/files/empty", 200, &empty},
      {"GET", "/files//./client.zip", 200, &big},
      {"GET", "/../secret", 403},
      {"GET", "/files/../../secret", 403},
      {"GET", "/%2e%2e/secret", 403},
      {"GET", "/%2E%2E%2Fsecret", 403},
      {"GET", "/files/%2e%2e/%2e%2e/secret", 403},
      {"GET", "/manifest.json%00.txt", 403},
      {"GET", "/link-out", 403},
      {"GET", "/files/dir-link-out/secret", 403},
      {"GET", "/missing.json", 404},
      {"GET", "/", 404},
      {"GET", "/files/", 404},
  };
  // Every answer, including 403 and 404, must carry a Content-Length equal to its body size. No
  // body may contain the secret's text or the name client.zip, which a listing would show.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = rawRequest(server.port(), c.method, c.target);
    EXPECT_EQ(r.status, c.status) << r.head;
    ASSERT_TRUE(r.contentLength) << r.head;
    EXPECT_EQ(*r.contentLength, static_cast<std::int64_t>(r.body.size()));
    if (c.body) {
      EXPECT_TRUE(r.body == *c.body) << "body differs, " << r.body.size() << " bytes";
    }
    EXPECT_THAT(r.body, testing::Not(HasSubstr("geheim")));
    EXPECT_THAT(r.body, testing::Not(HasSubstr("client.zip")));  // no listing
  }
  // A HEAD request must report the length of the full file while sending no body bytes.
  auto head = rawRequest(server.port(), "HEAD", "/files/client.zip");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.contentLength, static_cast<std::int64_t>(big.size()));
  EXPECT_TRUE(head.body.empty());

  // The log is complete only after stop has drained it, so the log checks come after this.
  EXPECT_EQ(server.stop(SIGTERM), 0) << server.log();
  // One line per request, the path quoted as it arrived.
  EXPECT_THAT(server.log(), HasSubstr("orvn-publish: 127.0.0.1 GET \"/manifest.json\" 200 "));
  EXPECT_THAT(server.log(), HasSubstr("orvn-publish: 127.0.0.1 GET \"/../secret\" 403 "));
  EXPECT_THAT(server.log(), HasSubstr("orvn-publish: 127.0.0.1 HEAD \"/files/client.zip\" 200 "));
  std::size_t lines = 0;
  for (auto at = server.log().find(" 127.0.0.1 "); at != std::string::npos;
       at = server.log().find(" 127.0.0.1 ", at + 1)) {
    ++lines;
  }
  // One line for each of the 15 cases plus the HEAD request, so 16.
  EXPECT_EQ(lines, cases.size() + 1);
}

// Covers one range as start-end, as an open end and as a suffix, clipped past the end or
// unsatisfiable. It also covers multiple or malformed ranges, which get the whole file, and
// If-Range with a matching, different, weak or old validator. Every answer carries the same
// validators.
TEST(PublishServe, AnswersSingleRangesForTheVersionTheClientHolds) {
  testing_support::TempDir tmp;
  // 1 MiB plus 3, so 1048579 bytes.
  const std::string data = randomBytes((1u << 20) + 3);
  const std::string size = std::to_string(data.size());
  const fs::path file = tmp / "client.zip";
  ASSERT_THAT(base::writeFile(file, data), Succeeded());
  // Old enough that its date identifies it as well as its tag.
  fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(1));
  // Serves the temporary folder itself, so the file is at /client.zip.
  ServeProcess server({tmp.path().string()});
  ASSERT_GT(server.port(), 0);
  const auto plain = rawRequest(server.port(), "GET", "/client.zip");
  // The validators of the current file, taken from a plain GET and then used as If-Range values
  // below.
  const std::string etag = headerValue(plain.head, "ETag");
  const std::string lastModified = headerValue(plain.head, "Last-Modified");
  // A strong tag is a quoted string, and the date must be in HTTP form ending in GMT.
  ASSERT_THAT(etag, StartsWith("\"")) << plain.head;
  ASSERT_THAT(lastModified, testing::EndsWith(" GMT")) << plain.head;

  struct Case {
    std::string method, headers;
    int status;
    std::string contentRange;             // "" for none
    std::uint64_t first = 0, length = 0;  // the body of a 200 or 206
  };
  const std::uint64_t n = data.size();
  // `first` and `length` pick the expected body out of `data`. A 416 case leaves them 0, because
  // its body is not compared.
  const std::vector<Case> cases = {
      {"GET", "", 200, "", 0, n},
      {"GET", "Range: bytes=0-9\r\n", 206, "bytes 0-9/" + size, 0, 10},
      {"GET", "Range: bytes=1000000-\r\n", 206, "bytes 1000000-" + std::to_string(n - 1) + "/" + size, 1000000,
       n - 1000000},
      {"GET", "Range: bytes=-7\r\n", 206, "bytes " + std::to_string(n - 7) + "-" + std::to_string(n - 1) + "/" + size,
       n - 7, 7},
      {"GET", "Range: bytes=" + std::to_string(n - 2) + "-99999999\r\n", 206,
       "bytes " + std::to_string(n - 2) + "-" + std::to_string(n - 1) + "/" + size, n - 2, 2},
      {"GET", "Range: bytes=" + size + "-\r\n", 416, "bytes */" + size},
      // Several ranges are answered whole, not as a multipart body; bad syntax is ignored.
      {"GET", "Range: bytes=0-1,5-6\r\n", 200, "", 0, n},
      {"GET", "Range: bytes=9-3\r\n", 200, "", 0, n},
      {"GET", "Range: lines=1-2\r\n", 200, "", 0, n},
      {"GET", "Range: bytes=10-19\r\nIf-Range: " + etag + "\r\n", 206, "bytes 10-19/" + size, 10, 10},
      {"GET", "Range: bytes=10-19\r\nIf-Range: " + lastModified + "\r\n", 206, "bytes 10-19/" + size, 10, 10},
      {"GET", "Range: bytes=10-19\r\nIf-Range: \"another\"\r\n", 200, "", 0, n},
      {"GET", "Range: bytes=10-19\r\nIf-Range: W/" + etag + "\r\n", 200, "", 0, n},
      {"GET", "Range: bytes=10-19\r\nIf-Range: Mon, 01 Jan 2001 00:00:00 GMT\r\n", 200, "", 0, n},
      // Another version would not be unsatisfiable for the client: it gets the whole file.
      {"GET", "Range: bytes=" + size + "-\r\nIf-Range: \"another\"\r\n", 200, "", 0, n},
      {"HEAD", "", 200, "", 0, n},
      {"HEAD", "Range: bytes=0-9\r\n", 206, "bytes 0-9/" + size, 0, 10},
      {"HEAD", "Range: bytes=" + size + "-\r\n", 416, "bytes */" + size},
  };
  // The same validators and Accept-Ranges on every status checks that partial, whole and refused
  // answers all describe the same file version.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.headers);
    auto r = rawRequest(server.port(), c.method, "/client.zip", c.headers);
    EXPECT_EQ(r.status, c.status) << r.head;
    EXPECT_EQ(headerValue(r.head, "Content-Range"), c.contentRange);
    EXPECT_EQ(headerValue(r.head, "Accept-Ranges"), "bytes");
    EXPECT_EQ(headerValue(r.head, "ETag"), etag);
    EXPECT_EQ(headerValue(r.head, "Last-Modified"), lastModified);
    ASSERT_TRUE(r.contentLength) << r.head;
    // A 416 must still carry Content-Length, but its length and body are not compared.
    if (c.status == 416) continue;
    EXPECT_EQ(*r.contentLength, static_cast<std::int64_t>(c.length));
    // HEAD must report the length a GET would send, 10 for the range, yet send nothing.
    if (c.method == "HEAD") {
      EXPECT_EQ(r.body, "");
    } else {
      EXPECT_TRUE(r.body == data.substr(c.first, c.length)) << r.body.size() << " bytes";
    }
  }

  // A new version under the same name (written beside it and renamed over it, as a
  // publisher does): the old tag no longer matches, the client gets the new file whole.
  const std::string next = randomBytes(5000);
  // Written beside the old file first, so the rename replaces it in one step. The new file has
  // another size (5000 bytes) and a current modification time.
  ASSERT_THAT(base::writeFile(tmp / "next.zip", next), Succeeded());
  fs::rename(tmp / "next.zip", file);
  // The old tag in If-Range no longer matches, so a range request gets the whole new file with
  // 200.
  auto replaced = rawRequest(server.port(), "GET", "/client.zip", "Range: bytes=0-9\r\nIf-Range: " + etag + "\r\n");
  EXPECT_EQ(replaced.status, 200) << replaced.head;
  EXPECT_NE(headerValue(replaced.head, "ETag"), etag);
  EXPECT_TRUE(replaced.body == next);

  // Stopped before the log checks so that the log is complete.
  EXPECT_EQ(server.stop(SIGTERM), 0);
  // Each answer is logged with the body bytes it sent.
  EXPECT_THAT(server.log(), HasSubstr("orvn-publish: 127.0.0.1 GET \"/client.zip\" 206 10 Bytes\n"));
  EXPECT_THAT(server.log(), HasSubstr("orvn-publish: 127.0.0.1 HEAD \"/client.zip\" 206 0 Bytes\n"));
}

// A fresh server for each signal. One request proves it was serving, and then stop must give exit
// status 0 and the closing log line.
TEST(PublishServe, EndsCleanlyOnInterruptAndTermination) {
  testing_support::TempDir tmp;
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    ServeProcess server({tmp.path().string()});
    ASSERT_GT(server.port(), 0);
    // The folder is empty, so any path gives 404.
    EXPECT_EQ(rawRequest(server.port(), "GET", "/x").status, 404);
    EXPECT_EQ(server.stop(sig), 0) << server.log();
    EXPECT_THAT(server.log(), HasSubstr("orvn-publish: beendet"));
  }
}

// Whatever else lies in a release folder stays there: the signing key (made there by
// mistake, or copied under another name), a repository's files, an environment file.
// What the release consists of is still served.
TEST(PublishServe, HandsOutTheReleaseButNoKeyAndNoHiddenFile) {
  // The private key is created inside the release folder on purpose. Another key goes outside it
  // for comparison.
  testing_support::TempDir tmp;
  const fs::path release = tmp / "release", key = release / "orvane-release.pem";
  // The demo writes a release with a manifest.json, which is what marks a folder as a release
  // folder for the warning below.
  ASSERT_EQ(publish({"demo", release.string()}).exitStatus, 0);
  // A key written outside any release folder must not trigger the warning.
  auto outside = publish({"keygen", "-out", (tmp / "draussen.pem").string()});
  ASSERT_EQ(outside.exitStatus, 0) << outside.err;
  EXPECT_THAT(outside.err, testing::Not(HasSubstr("Warnung")));
  // A key written inside it must be named in a warning that names the folder too. The exit status
  // is still 0.
  auto inside = publish({"keygen", "-out", key.string()});
  ASSERT_EQ(inside.exitStatus, 0) << inside.err;
  const std::string warning = "Warnung: der private Schlüssel " + key.string() + " liegt im Release-Ordner " +
                              release.string() + " (dort liegt ein manifest.json).";
  EXPECT_THAT(inside.err, HasSubstr(warning));
  const fs::path archive = *fs::directory_iterator(release / "files");
  // Signing with that key inside the folder warns again.
  auto made =
      publish({"manifest", "-out", (release / "manifest.json").string(), "-client-version", "1.0.0", "-client-archive",
               archive.string(), "-client-executable", "bin/orvane", "-sign-key", key.string()});
  ASSERT_EQ(made.exitStatus, 0) << made.err;
  EXPECT_THAT(made.err, HasSubstr(warning));
  // A repository folder, an environment file, and a copy of the key under an innocent .txt name.
  // The copy can only be recognised by its content, not by its name.
  fs::create_directories(release / ".git");
  ASSERT_THAT(base::writeFile(release / ".git" / "config", "[remote \"origin\"]\n"), Succeeded());
  ASSERT_THAT(base::writeFile(release / ".env", "UPLOAD_TOKEN=geheim\n"), Succeeded());
  fs::copy_file(key, release / "files" / "notizen.txt");

  ServeProcess server({release.string()});
  ASSERT_GT(server.port(), 0);
  // The served path of the archive that the manifest was written for.
  const std::string archivePath = "/files/" + archive.filename().string();
  // The parts of the release itself: manifest, signature, archive and its file index. All must be
  // served with 200.
  for (const std::string& target :
       {std::string("/manifest.json"), std::string("/manifest.json.sig"), archivePath, archivePath + ".index.json"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(rawRequest(server.port(), "GET", target).status, 200);
  }
  // Percent-encoded dots and a ".." path that resolves inside the folder must be refused just like
  // the plain names.
  for (const char* target :
       {"/orvane-release.pem", "/files/notizen.txt", "/.git/config", "/%2egit/config", "/.env", "/files/../.env"}) {
    SCOPED_TRACE(target);
    // Each refusal must not leak the key's PEM text or the secret value, even in part.
    auto r = rawRequest(server.port(), "GET", target);
    EXPECT_EQ(r.status, 403) << r.head;
    EXPECT_THAT(r.body, testing::Not(HasSubstr("PRIVATE")));
    EXPECT_THAT(r.body, testing::Not(HasSubstr("geheim")));
  }
  // Stopped first so that the log with the reasons is complete.
  EXPECT_EQ(server.stop(SIGTERM), 0);
  // The publisher's log says why.
  EXPECT_THAT(server.log(), HasSubstr("GET \"/orvane-release.pem\" 403 19 Bytes (\"/orvane-release.pem\": enthält "
                                      "einen privaten Schlüssel)\n"));
  // The reason in the log names the path and the rule it broke: a private key, or a hidden name.
  EXPECT_THAT(server.log(), HasSubstr("GET \"/.env\" 403 19 Bytes (\"/.env\": versteckter Name"));
}

// One whole answer on the kept-alive connection `fd`: its status, or 0 when none came.
int readAnswer(int fd) {
  std::string got;
  char buf[4096];
  std::size_t split;
  // Loops until the blank line after the head has arrived, however the head is split across recv
  // calls.
  while ((split = got.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    got.append(buf, static_cast<std::size_t>(n));
  }
  std::smatch m;
  const std::string head = got.substr(0, split);
  if (!std::regex_search(head, m, std::regex(R"(\r\nContent-Length: (\d+))", std::regex::icase))) return 0;
  // Example: a blank line at offset 100 and "Content-Length: 2" give 100 + 4 + 2 = 106 bytes in
  // all.
  const std::size_t total = split + 4 + std::stoul(m[1]);
  while (got.size() < total) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    got.append(buf, static_cast<std::size_t>(n));
  }
  // Only a parsed "HTTP/1.1 NNN" status line counts, otherwise 0.
  return std::regex_search(head, m, std::regex(R"(^HTTP/1\.1 (\d{3}))")) ? std::stoi(m[1]) : 0;
}

// Connections that each send the start of a request and then one header line now and
// then: each line would reset an idle timeout, so enough of them would hold every
// connection the server has. Owns the sockets.
class Trickler {
 public:
  Trickler() = default;
  // Closes every socket, the ones the server already closed included.
  ~Trickler() {
    for (int fd : fds_) ::close(fd);
  }
  Trickler(const Trickler&) = delete;
  Trickler& operator=(const Trickler&) = delete;

  // `start` must be a request without its final blank line, so the request never completes.
  // MSG_DONTWAIT keeps a full send buffer from blocking the test. fds_ and open_ are kept parallel
  // by index.
  void add(int fd, const std::string& start) {
    fds_.push_back(fd);
    open_.push_back(true);
    ::send(fd, start.data(), start.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  std::size_t size() const { return fds_.size(); }

  // One more header line on every connection the server has not closed; returns how
  // many it has closed so far. None may have been answered: its request never ended.
  std::size_t trickle() {
    std::size_t closed = 0;
    for (std::size_t i = 0; i < fds_.size(); ++i) {
      if (open_[i]) {
        char c;
        const ssize_t n = ::recv(fds_[i], &c, 1, MSG_DONTWAIT);
        if (n > 0) ADD_FAILURE() << "a request that never ended was answered";
        if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
          open_[i] = false;
        } else {
          // A running counter across all connections makes every line different. The header name
          // itself repeats.
          const std::string line = "X-Trickle: " + std::to_string(++lines_) + "\r\n";
          ::send(fds_[i], line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
      }
      // Counts the connections just found closed together with those closed in earlier calls.
      closed += open_[i] ? 0 : 1;
    }
    return closed;
  }

 private:
  std::vector<int> fds_;
  std::vector<bool> open_;
  std::size_t lines_ = 0;
};

// Many trickling connections from one address (127.0.0.2) while others (127.0.0.1) ask.
TEST(PublishServe, OneTricklingClientDoesNotStarveTheOthers) {
  // More connections than a server process takes by default, on the attacker's side too.
  constexpr std::size_t kAttack = 1100;
  // Needs descriptors for the 1100 connections plus 300 to spare for the test's own files, the
  // server pipe and the checking connections. A hard limit below that cannot be raised without
  // privileges, so the test is skipped then.
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_max < kAttack + 300) GTEST_SKIP() << "RLIMIT_NOFILE allows only " << files.rlim_max << " files";
  // Only the soft limit is raised. The server spawned after this inherits the raised limit as
  // well.
  if (files.rlim_cur < kAttack + 300) {
    files.rlim_cur = kAttack + 300;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  testing_support::TempDir tmp;
  ASSERT_THAT(base::writeFile(tmp / "manifest.json", "{}"), Succeeded());
  ServeProcess server({"-max-per-addr", "4", "-header-timeout", "2", tmp.path().string()});
  ASSERT_GT(server.port(), 0);

  Trickler attack;
  for (std::size_t i = 0; i < kAttack; ++i) {
    // connect succeeds even for connections the server never takes, because the kernel completes
    // the handshake into the listen backlog.
    const int fd = connectFrom("127.0.0.2", server.port());
    ASSERT_GE(fd, 0) << "connection " << i << " from 127.0.0.2: " << std::strerror(errno);
    attack.add(fd, "GET /manifest.json HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  }
  // Trickles every 500 ms, a quarter of the 2 s limit, so a limit that each new line reset would
  // never fire.
  std::jthread trickling([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      attack.trickle();
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  });
  int answered = 0;
  for (int i = 0; i < 6; ++i) {
    if (rawRequest(server.port(), "GET", "/manifest.json", "", std::chrono::seconds(3)).status == 200) ++answered;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  // Stopped and joined before the assertions and the server's shutdown, so no trickle runs against
  // a stopping server.
  trickling.request_stop();
  trickling.join();
  EXPECT_EQ(answered, 6);
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

// The deadline runs from a connection's start, or on a kept-alive one from the end of
// the previous answer, and no trickle moves it; a client that keeps asking in time keeps
// its connection for as long as it likes.
TEST(PublishServe, ARequestMustArriveInTimeHoweverSlowlyItTrickles) {
  testing_support::TempDir tmp;
  ASSERT_THAT(base::writeFile(tmp / "manifest.json", "{}"), Succeeded());
  // 2 s to send a whole request. No per-address limit is given here.
  ServeProcess server({"-header-timeout", "2", tmp.path().string()});
  ASSERT_GT(server.port(), 0);
  // The start of a request without its final blank line. Sent as is, it never completes.
  const std::string request = "GET /manifest.json HTTP/1.1\r\nHost: 127.0.0.1\r\n";

  Trickler slow;
  // This connection's deadline runs from the moment it connects.
  const int fresh = connectFrom("127.0.0.1", server.port());
  ASSERT_GE(fresh, 0);
  slow.add(fresh, request);
  // A complete request is answered first, then the start of another is left trickling. Its
  // deadline runs from the end of that first answer.
  const int kept = connectFrom("127.0.0.1", server.port());
  ASSERT_GE(kept, 0);
  ASSERT_EQ(::send(kept, (request + "\r\n").data(), request.size() + 2, MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size() + 2));
  ASSERT_EQ(readAnswer(kept), 200);
  slow.add(kept, request);

  // A connection that sends complete requests in time, which must stay open across several
  // deadlines.
  const int steady = connectFrom("127.0.0.1", server.port());
  ASSERT_GE(steady, 0);
  int steadyAnswers = 0;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  std::size_t closed = 0;
  // Runs for up to 15 s. Each round trickles both slow connections, and in the first 8 rounds it
  // also does a full request on `steady`. That gives 8 requests about 0.5 s apart, roughly 4 s,
  // twice the deadline.
  for (int round = 0; std::chrono::steady_clock::now() < giveUp; ++round) {
    closed = slow.trickle();
    // Twice the deadline on one connection, a request every half second.
    if (round >= 8 && closed == slow.size()) break;
    if (round < 8) {
      ::send(steady, (request + "\r\n").data(), request.size() + 2, MSG_NOSIGNAL);
      // Counts only answers with 200. A closed connection or a timeout gives 0 and adds nothing.
      steadyAnswers += readAnswer(steady) == 200 ? 1 : 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  // Both trickling connections must be closed within the 15 s despite their steady lines.
  EXPECT_EQ(closed, slow.size()) << "trickling connections still open after 15 s";
  // All 8 requests on the steady connection are answered, so keeping a connection busy in time
  // keeps it open.
  EXPECT_EQ(steadyAnswers, 8);
  ::close(steady);
  EXPECT_EQ(server.stop(SIGTERM), 0);
  // The log line for a connection closed because its request did not arrive within the 2 s.
  EXPECT_THAT(
      server.log(),
      HasSubstr("orvn-publish: 127.0.0.1 hat seine Anfrage nicht binnen 2 s gesendet; Verbindung geschlossen\n"));
}

TEST(PublishCommands, BadInputEndsWithOneAndBadCommandLinesWithTwo) {
  testing_support::TempDir tmp;
  // A port that is taken: held by a listening socket of this test.
  int takenPort = 0;
  // Holds a loopback port by listening on it until the close after the loop, so the serve case
  // that asks for it must fail.
  const int sock = testing_support::listenOnLoopback(takenPort);
  ASSERT_GE(sock, 0);
  const std::string taken = std::to_string(takenPort);
  ASSERT_THAT(base::writeFile(tmp / "not.zip", "abc"), Succeeded());
  // A valid archive with one executable entry, which the desktop-archive cases use as the client.
  ASSERT_THAT(publish::writeZip(tmp / "c.zip", {{"bin/game", "#!/bin/sh\n", 0755}}), Succeeded());
  // A client archive whose local header names another file than its central directory.
  ASSERT_THAT(publish::writeZip(tmp / "two-names.zip", {{"bin/game", "#!/bin/sh\n", 0755}}), Succeeded());
  // The first "bin/game" in the file belongs to the local header. Offset 7 is its last letter, so
  // the local header then reads "bin/gamX" while the central directory still says "bin/game".
  std::string twoNames = *base::readFile(tmp / "two-names.zip");
  twoNames[twoNames.find("bin/game") + 7] = 'X';  // the local header comes first
  ASSERT_THAT(base::writeFile(tmp / "two-names.zip", twoNames), Succeeded());
  // A launcher bundle under a name that launchers do not look for.
  ASSERT_THAT(publish::writeZip(tmp / "wrongtop.zip", {{"Other.app/Contents/MacOS/orvn-launcher", "#!/bin/sh\n", 0755},
                                                       {"Other.app/Contents/MacOS/orvn-updater", "#!/bin/sh\n", 0755}}),
              Succeeded());

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // start of standard error
  };
  // Exit status 1 stands for input that was understood but cannot be used: a busy port, a missing
  // folder, values out of range, bad archives or a bad version. Exit status 2 stands for a
  // malformed command line, and -h prints usage with 0. Only the start of standard error is
  // compared, so system-dependent tails are left out.
  const std::vector<Case> cases = {
      {{"serve", "-port", taken, tmp.path().string()},
       1,
       "Fehler: 127.0.0.1:" + taken + " belegen: Address already in use\n"},
      {{"serve", "-port", "0", (tmp / "missing").string()},
       1,
       "Fehler: Release-Ordner: open " + (tmp / "missing").string() + ": No such file or directory\n"},
      {{"serve", "-port", "70000", tmp.path().string()}, 1, "Fehler: Port 70000 liegt nicht zwischen 0 und 65535\n"},
      {{"serve", "-port", "0", "-max-per-addr", "0", tmp.path().string()},
       1,
       "Fehler: Verbindungen je Adresse: 0 liegt nicht zwischen 1 und 65535\n"},
      {{"serve", "-port", "0", "-header-timeout", "0", tmp.path().string()},
       1,
       "Fehler: Frist für eine Anfrage: 0 s liegt nicht zwischen 1 s und 86400 s\n"},
      {{"manifest", "-out", (tmp / "m.json").string(), "-client-version", "1.0.0", "-client-archive",
        (tmp / "not.zip").string(), "-client-executable", "bin/game"},
       1,
       "Fehler: Client-Archiv: " + (tmp / "not.zip").string() + ": ZIP öffnen: "},
      {{"manifest", "-out", (tmp / "m.json").string(), "-client-version", "1.0.0", "-client-archive",
        (tmp / "two-names.zip").string(), "-client-executable", "bin/game"},
       1,
       "Fehler: Client-Archiv: " + (tmp / "two-names.zip").string() +
           ": ZIP-Eintrag \"bin/game\": lokaler Kopf nennt den Namen \"bin/gamX\"\n"},
      {{"manifest", "-out", (tmp / "m.json").string(), "-client-version", "1.0.0", "-client-archive",
        (tmp / "c.zip").string(), "-client-executable", "bin/game", "-desktop-archive",
        (tmp / "wrongtop.zip").string()},
       1,
       "Fehler: Desktop-Launcher-Archiv: " + (tmp / "wrongtop.zip").string() +
           ": kein Ordner \"ORVN Launcher.app\" auf oberster Ebene (gefunden: \"Other.app\")\n"},
      {{"demo", "-client-version", "x", (tmp / "demo").string()}, 1, "Fehler: Client-Version \"x\": "},
      {{"demo", "-desktop-archive", (tmp / "wrongtop.zip").string(), (tmp / "demo").string()},
       1,
       "Fehler: Desktop-Launcher-Archiv: " + (tmp / "wrongtop.zip").string() +
           ": kein Ordner \"ORVN Launcher.app\" auf oberster Ebene (gefunden: \"Other.app\")\n"},
      {{"demo", "-desktop-version", "0.7.0", (tmp / "demo").string()}, 2, "-desktop-version ohne -desktop-archive\n"},
      {{}, 2, "Aufruf: orvn-publish <Befehl>"},
      {{"publish"}, 2, "unbekannter Befehl: publish\n"},
      {{"serve"}, 2, "genau 1 Ordner erwartet\n"},
      {{"serve", "a", "b"}, 2, "genau 1 Ordner erwartet\n"},
      {{"serve", "-port", "acht", "a"}, 2, "invalid value \"acht\" for flag -port: "},
      {{"manifest", "-bogus"}, 2, "flag provided but not defined: -bogus\n"},
      {{"manifest", "-client-archive", "c.zip"}, 2, "-client-version fehlt\n"},
      {{"demo", "-h"}, 0, "Aufruf: orvn-publish demo [Optionen] DIR\n"},
  };
  // PrintToString shows which argument list failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto r = publish(c.args);
    EXPECT_EQ(r.exitStatus, c.status) << r.err;
    EXPECT_THAT(r.err, StartsWith(c.err));
  }
  ::close(sock);
  // No refused command wrote its manifest or demo folder.
  EXPECT_FALSE(fs::exists(tmp / "m.json"));
  EXPECT_FALSE(fs::exists(tmp / "demo"));
  // Refused before anything is written: no file index beside any archive either.
  for (const auto& e : fs::directory_iterator(tmp.path())) EXPECT_FALSE(e.path().string().ends_with(".index.json"));
}

// The archive path is given relative to the working directory. A manifest's URL is written
// relative to where the manifest goes.
TEST(PublishManifest, WritesToStandardOutputAndWarnsAboutFilesTheServerWillNotDeliver) {
  testing_support::TempDir tmp;
  fs::create_directories(tmp / "release");
  ASSERT_THAT(publish::writeZip(tmp / "c.zip", {{"game", "#!/bin/sh\n", 0755}}), Succeeded());
  // "c.zip" resolves against the working directory set for each run below.
  const std::vector<std::string> common = {"-platform",       "linux-amd64", "-client-version",    "2.0.0",
                                           "-client-archive", "c.zip",       "-client-executable", "game"};

  // "-out -" writes the manifest to standard output. The URL stays "c.zip", relative to the
  // current folder, and standard error stays empty.
  std::vector<std::string> toStdout = {kPublish, "manifest", "-out", "-"};
  toStdout.insert(toStdout.end(), common.begin(), common.end());
  auto r = testing_support::runProcess({.argv = toStdout, .workDir = tmp.path().string()});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["client"]["artifacts"]["linux-amd64"]["url"], "c.zip");
  EXPECT_EQ(r.err, "");

  // With the manifest inside release/ and the archive outside it, the URL becomes "../c.zip". A
  // note warns that the server, which serves only the release folder, will not deliver it.
  std::vector<std::string> toFile = {kPublish, "manifest", "-out", "release/manifest.json"};
  toFile.insert(toFile.end(), common.begin(), common.end());
  r = testing_support::runProcess({.argv = toFile, .workDir = tmp.path().string()});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Hinweis: c.zip liegt außerhalb des Manifest-Ordners"));
  auto written = base::readFile(tmp / "release" / "manifest.json");
  ASSERT_TRUE(written);
  EXPECT_EQ(nlohmann::json::parse(*written)["client"]["artifacts"]["linux-amd64"]["url"], "../c.zip");
}

// What the publisher writes, the launcher's reader accepts, and its digests and sizes
// pass the launcher's verified download.
TEST(PublishManifest, RoundTripsThroughFetchManifestAndDownload) {
  testing_support::TempDir tmp;
  const fs::path root = tmp / "release";
  fs::create_directories(root / "files");
  // The space in the name must come out percent-encoded in the index URL. The entries are a
  // folder, an executable and 200000 random bytes.
  ASSERT_THAT(
      publish::writeZip(root / "files" / "client 2.zip",
                        {{"bin/", "", 0755}, {"bin/game", "#!/bin/sh\n", 0755}, {"data.bin", randomBytes(200000)}}),
      Succeeded());
  ASSERT_THAT(base::writeFile(root / "files" / "launcher.bin", randomBytes(70000)), Succeeded());
  // The desktop bundle needs the top folder that launchers look for, as the wrong-name case in the
  // exit status test shows.
  ASSERT_THAT(publish::writeZip(root / "files" / "desktop.zip",
                                {{"ORVN Launcher.app/Contents/MacOS/orvn-launcher", "#!/bin/sh\n", 0755},
                                 {"ORVN Launcher.app/Contents/MacOS/orvn-updater", "#!/bin/sh\n", 0755}}),
              Succeeded());
  auto made =
      publish({"manifest", "-out", (root / "manifest.json").string(), "-platform", "linux-amd64", "-client-version",
               "1.2.0", "-client-archive", (root / "files" / "client 2.zip").string(), "-client-executable", "bin/game",
               "-launcher-version", "0.7.0", "-launcher-archive", (root / "files" / "launcher.bin").string(),
               "-desktop-archive", (root / "files" / "desktop.zip").string()});
  ASSERT_EQ(made.exitStatus, 0) << made.err;

  ServeProcess server({root.string()});
  ASSERT_GT(server.port(), 0);
  // A client with a 30 s limit, plus a context with a 15 s deadline. `cancel` stays in scope so
  // the deadline holds for the whole test.
  auto http = update::NewHttpClient(std::chrono::seconds(30));
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), std::chrono::seconds(15));
  auto m = update::FetchManifest(ctx, *http, server.url("/manifest.json"));
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->SchemaVersion, 1);
  EXPECT_EQ(m->Client.Version, "1.2.0");
  EXPECT_EQ(m->Launcher.Version, "0.7.0");
  ASSERT_TRUE(m->Launcher.Desktop);
  EXPECT_EQ(m->Launcher.Desktop->Version, "0.7.0");

  // One release of the manifest, and the file on disk that its artifact should reproduce.
  struct Want {
    std::string name;
    update::Release release;
    fs::path file;
  };
  const std::vector<Want> wants = {{"client", m->Client, root / "files" / "client 2.zip"},
                                   {"launcher", m->Launcher, root / "files" / "launcher.bin"},
                                   {"desktop", *m->Launcher.Desktop, root / "files" / "desktop.zip"}};
  // For each release, the artifact URL lies below /files/ on this server, its size matches the
  // file, and the verified download reproduces its bytes.
  for (const auto& w : wants) {
    SCOPED_TRACE(w.name);
    auto a = w.release.ArtifactFor("linux-amd64");
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_THAT(a->URL, StartsWith(server.url("/files/")));
    EXPECT_EQ(a->Size, static_cast<std::int64_t>(fs::file_size(w.file)));
    const fs::path dest = tmp / ("got-" + w.name);
    ASSERT_THAT(update::Download(ctx, *http, dest, 0, {}, *a), Succeeded());
    EXPECT_EQ(*base::readFile(dest), *base::readFile(w.file));
  }
  EXPECT_EQ(m->Client.ArtifactFor("linux-amd64")->Executable, "bin/game");
  EXPECT_EQ(m->Launcher.Desktop->ArtifactFor("linux-amd64")->Format, "app-zip");

  // The client archive alone has a file index; it lies beside the archive, passes the
  // verified download with the manifest's digest and size, and describes that archive.
  EXPECT_FALSE(m->Launcher.Artifacts.at("linux-amd64").Index);
  EXPECT_FALSE(m->Launcher.Desktop->Artifacts.at("linux-amd64").Index);
  const auto& client = m->Client.Artifacts.at("linux-amd64");
  ASSERT_TRUE(client.Index);
  // The index URL is the archive URL plus ".index.json", with the space encoded as %20.
  EXPECT_EQ(client.Index->URL, server.url("/files/client%202.zip.index.json"));
  const fs::path indexFile = root / "files" / "client 2.zip.index.json";
  // The index is fetched through the same verified download, with the digest and size the manifest
  // gives for it.
  ASSERT_THAT(update::Download(ctx, *http, tmp / "got-index", 0, {},
                               update::Artifact{client.Index->URL, client.Index->SHA256, client.Index->Size, "", ""}),
              Succeeded());
  const std::string indexText = *base::readFile(tmp / "got-index");
  EXPECT_EQ(indexText, *base::readFile(indexFile));
  auto index = update::parseFileIndex(indexText);
  ASSERT_TRUE(index) << index.error().text();
  // The index describes the whole archive: its size and its 3 entries, the folder, the executable
  // and the data file.
  EXPECT_EQ(index->archiveSize, static_cast<std::uint64_t>(client.Size));
  EXPECT_EQ(index->entries.size(), 3u);

  // Published again, the index has the same bytes.
  made = publish({"manifest", "-out", (root / "manifest.json").string(), "-platform", "linux-amd64", "-client-version",
                  "1.2.0", "-client-archive", (root / "files" / "client 2.zip").string(), "-client-executable",
                  "bin/game"});
  // A second publication, this time without launcher or desktop options, gives an index with the
  // very same bytes.
  ASSERT_EQ(made.exitStatus, 0) << made.err;
  EXPECT_EQ(*base::readFile(indexFile), indexText);

  // A changed file no longer matches the published digest.
  ASSERT_THAT(base::writeFile(root / "files" / "launcher.bin", randomBytes(69999) + "!"), Succeeded());
  // The error names the digest check, and no file is left at the destination.
  auto tampered = update::Download(ctx, *http, tmp / "tampered", 0, {}, *m->Launcher.ArtifactFor("linux-amd64"));
  EXPECT_THAT(tampered.text(), HasSubstr("SHA-256"));
  EXPECT_FALSE(fs::exists(tmp / "tampered"));
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

// The README's first command in miniature: a demo release, served, installed and started
// by the launcher's terminal mode, then found current, then updated.
TEST(PublishDemo, InstallsAndStartsThroughTheLauncherTerminalMode) {
  // The real launcher binary in terminal mode against a demo release on the publisher's server.
  // Its first, second and third runs install, find it current, and update.
  testing_support::TempDir tmp;
  const fs::path release = tmp / "release", client = tmp / "client";
  fs::create_directories(tmp / "config");
  fs::create_directories(tmp / "home");
  auto made = publish({"demo", release.string()});
  ASSERT_EQ(made.exitStatus, 0) << made.err;
  ServeProcess server({release.string()});
  ASSERT_GT(server.port(), 0);

  // Arguments after "--" reach the started game, "zwei Worte" as a single argument. The
  // environment points the manifest, config and home into tmp, so no real user settings are read
  // or written.
  auto launch = [&] {
    return testing_support::runProcess({
        .argv = {ORVN_LAUNCHER_BIN, "-cli", "-install-dir", client.string(), "--", "erstes", "zwei Worte"},
        .env = {{"ORVN_MANIFEST_URL", server.url("/manifest.json")},
                {"XDG_CONFIG_HOME", (tmp / "config").string()},
                {"HOME", (tmp / "home").string()}},
        .workDir = tmp.path().string(),
        .timeout = std::chrono::seconds(60),
    });
  };
  // The started game inherits the launcher's output, so its lines arrive in the same capture.
  const std::string started = "Orvane 1.0.0 (Demo) wurde gestartet.";
  // The first run installs 1.0.0 over nothing, shown as 0.0.0, and starts it. The game reports the
  // install folder as its working folder and both arguments, spaces kept.
  auto first = launch();
  ASSERT_EQ(first.exitStatus, 0) << first.out << first.err;
  EXPECT_THAT(first.out, HasSubstr("Client-Update: 0.0.0 -> 1.0.0\n"));
  EXPECT_THAT(first.out, HasSubstr("Client wurde aktualisiert.\n"));
  EXPECT_THAT(first.out, HasSubstr("Client wird gestartet ...\n"));
  EXPECT_THAT(first.out, HasSubstr(started));
  EXPECT_THAT(first.out, HasSubstr("Arbeitsordner: " + client.string() + "\n"));
  EXPECT_THAT(first.out, HasSubstr("Argumente (2):\n  erstes\n  zwei Worte\n"));
  // The installed executable keeps the 0755 mode it has in the archive.
  EXPECT_EQ(fs::status(client / "bin" / "orvane").permissions() & fs::perms::all, fs::perms(0755));

  // The second run downloads nothing and still starts the game.
  auto second = launch();
  ASSERT_EQ(second.exitStatus, 0) << second.out << second.err;
  EXPECT_THAT(second.out, HasSubstr("Client ist aktuell: 1.0.0\n"));
  EXPECT_THAT(second.out, testing::Not(HasSubstr("Client-Update")));
  EXPECT_THAT(second.out, HasSubstr(started));

  // A newer demo client published into the same folder while the server runs.
  auto newer = publish({"demo", "-client-version", "1.1.0", release.string()});
  // The server keeps running, and the launcher sees the new manifest on its next run.
  ASSERT_EQ(newer.exitStatus, 0) << newer.err;
  auto third = launch();
  ASSERT_EQ(third.exitStatus, 0) << third.out << third.err;
  // The demo client is a handful of small files, most of which change with the version.
  EXPECT_THAT(third.out, HasSubstr("Client-Update: 1.0.0 -> 1.1.0\nGanzes Archiv wird geladen: mehr als die Hälfte "
                                   "des Archivs ist geändert.\n"));
  EXPECT_THAT(third.out, HasSubstr("Orvane 1.1.0 (Demo) wurde gestartet."));
  // No temporary .orvn-client- folders are left in the folder the launcher ran in.
  for (const auto& e : fs::directory_iterator(tmp.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".orvn-client-")) << e.path();
  }
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

// The demo release with a launcher bundle: a launcher of this build finds a newer desktop
// launcher in it and can fetch the very archive it was given.
TEST(PublishDemo, OffersTheLauncherBundleAsANewerLauncher) {
  // A bundle zip with the top folder launchers expect, given to the demo command.
  testing_support::TempDir tmp;
  const fs::path bundle = tmp / "orvn-launcher-app.zip", release = tmp / "release";
  ASSERT_THAT(publish::writeZip(bundle, {{"ORVN Launcher.app/Contents/MacOS/orvn-launcher", "#!/bin/sh\n", 0755},
                                         {"ORVN Launcher.app/Contents/MacOS/orvn-updater", "#!/bin/sh\n", 0755}}),
              Succeeded());
  // The demo copies the bundle into release/files and, without a version, gives it the version
  // after this build's own.
  auto made = publish({"demo", "-desktop-archive", bundle.string(), release.string()});
  ASSERT_EQ(made.exitStatus, 0) << made.err;
  // The version the demo output must name, computed from this build's launcher version.
  auto next = publish::nextVersion(build::kLauncherVersion);
  ASSERT_TRUE(next);
  EXPECT_THAT(made.out, HasSubstr("Launcher: " + (release / "files/orvn-launcher-app.zip").string() + " (Version " +
                                  *next + ")\n"));
  // Published again from the copy inside the release, with a version of its own.
  made = publish({"demo", "-desktop-archive", (release / "files/orvn-launcher-app.zip").string(), "-desktop-version",
                  "9.0.0", release.string()});
  // With -desktop-version the bundle gets that version instead. The source is now the copy already
  // in the release.
  ASSERT_EQ(made.exitStatus, 0) << made.err;

  ServeProcess server({release.string()});
  ASSERT_GT(server.port(), 0);
  auto http = update::NewHttpClient(std::chrono::seconds(30));
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), std::chrono::seconds(15));
  auto m = update::FetchManifest(ctx, *http, server.url("/manifest.json"));
  ASSERT_TRUE(m) << m.error().text();
  ASSERT_TRUE(m->Launcher.Desktop);
  EXPECT_EQ(m->Launcher.Desktop->Version, "9.0.0");
  // IsNewer returns an optional, empty when a version cannot be compared. It must hold true here.
  EXPECT_THAT(update::IsNewer(m->Launcher.Desktop->Version, build::kLauncherVersion), testing::Optional(true));
  // Looked up under this build's own platform key, the one a running launcher would use.
  auto a = m->Launcher.Desktop->ArtifactFor(build::kPlatformKey);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->Format, "app-zip");
  ASSERT_THAT(update::Download(ctx, *http, tmp / "got", 0, {}, *a), Succeeded());
  // The downloaded bundle equals the original zip byte for byte.
  EXPECT_EQ(*base::readFile(tmp / "got"), *base::readFile(bundle));
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

// What a server answered for the new archive: the status and body bytes of each request.
using Answers = std::vector<std::pair<int, std::uint64_t>>;

// The launcher updating a client from a release folder the publisher wrote, served from
// `release` at `manifestURL`: only the changed file's bytes leave the server, in single
// ranges of the new archive, as `answers` (asked once the server has stopped) shows.
void updateFromRanges(const fs::path& tmp, const fs::path& release, const std::string& manifestURL,
                      const std::function<Answers()>& answers) {
  // Installs version 1.0.0, then updates to 1.1.0, in which only data/b.bin differs. The callback
  // gets the status and body size of each request for the new archive.
  const fs::path client = tmp / "client";
  fs::create_directories(tmp / "config");
  fs::create_directories(tmp / "home");
  // Random content, so that no entry deflates and the bytes fetched show what was asked.
  const std::string noise = randomBytes(900000);
  // Three disjoint 300000-byte slices that together use all 900000 noise bytes, for i from 0 to 2.
  const auto part = [&](int i) { return noise.substr(static_cast<std::size_t>(i) * 300000, 300000); };
  std::string changed = part(1);
  // The same size as part(1) but different bytes, so only this entry's content changes.
  std::reverse(changed.begin(), changed.end());
  // Five entries, one of them a folder. The launcher reports 4 files, so the folder is not
  // counted.
  const std::vector<publish::ZipEntry> v1 = {{"bin/", "", 0755},
                                             {"bin/game", "#!/bin/sh\n", 0755},
                                             {"data/a.bin", part(0)},
                                             {"data/b.bin", part(1)},
                                             {"data/c.bin", part(2)}};
  std::vector<publish::ZipEntry> v2 = v1;
  // Index 3 is data/b.bin.
  v2[3].content = changed;
  // An ASSERT inside this lambda ends only the lambda. The failure is recorded, and the next
  // launch then fails on its own checks.
  const auto publishVersion = [&](const std::string& version, const std::vector<publish::ZipEntry>& entries) {
    const fs::path archive = release / "files" / ("client-" + version + ".zip");
    ASSERT_THAT(publish::writeZip(archive, entries), Succeeded());
    auto r = publish({"manifest", "-out", (release / "manifest.json").string(), "-client-version", version,
                      "-client-archive", archive.string(), "-client-executable", "bin/game"});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
  };
  // -launch=false updates without starting the game.
  auto launch = [&] {
    return testing_support::runProcess({
        .argv = {ORVN_LAUNCHER_BIN, "-cli", "-launch=false", "-install-dir", client.string()},
        .env = {{"ORVN_MANIFEST_URL", manifestURL},
                {"XDG_CONFIG_HOME", (tmp / "config").string()},
                {"HOME", (tmp / "home").string()}},
        .timeout = std::chrono::seconds(60),
    });
  };
  publishVersion("1.0.0", v1);
  auto first = launch();
  ASSERT_EQ(first.exitStatus, 0) << first.out << first.err;
  publishVersion("1.1.0", v2);
  auto second = launch();
  ASSERT_EQ(second.exitStatus, 0) << second.out << second.err;
  // The second run takes the delta path and reports one changed file of four.
  EXPECT_THAT(second.out, HasSubstr("Delta-Update: 1 von 4 Dateien geändert"));
  EXPECT_TRUE(testing_support::readBytes(client / "data" / "b.bin") == changed);
  EXPECT_TRUE(testing_support::readBytes(client / "data" / "a.bin") == part(0));
  EXPECT_EQ(fs::status(client / "bin" / "game").permissions() & fs::perms::all, fs::perms(0755));

  // Asked only after both runs, so the callback can stop the server and read a complete log.
  const Answers got = answers();
  std::uint64_t bytes = 0;
  // Every request for the new archive must be a single-range 206. A 200 would mean the whole
  // archive was sent.
  for (const auto& [status, sent] : got) {
    EXPECT_EQ(status, 206);
    bytes += sent;
  }
  EXPECT_GE(got.size(), 1u);
  // The changed entry with its local header, and not much more.
  EXPECT_GE(bytes, changed.size());
  EXPECT_LT(bytes, changed.size() + 4096);
}

// The publisher's own server, read through its request log.
TEST(PublishServe, TheLauncherUpdatesFromRangesOfTheServedArchive) {
  testing_support::TempDir tmp;
  const fs::path release = tmp / "release";
  fs::create_directories(release / "files");
  ServeProcess server({release.string()});
  ASSERT_GT(server.port(), 0);
  updateFromRanges(tmp.path(), release, server.url("/manifest.json"), [&] {
    EXPECT_EQ(server.stop(SIGTERM), 0);
    // Captures the status and the sent byte count from each log line for the 1.1.0 archive.
    const std::regex line(R"re(GET "/files/client-1\.1\.0\.zip" (\d+) (\d+) Bytes)re");
    const std::string& log = server.log();
    Answers got;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
      got.emplace_back(std::stoi((*it)[1]), std::stoull((*it)[2]));
    }
    return got;
  });
}

// The same release folder on a static server that knows nothing of it: Debian's nginx.
TEST(StaticServer, TheLauncherUpdatesFromRangesOfAnArchiveNginxServes) {
  // Skipped when no nginx is available, with the reason given.
  if (auto missing = testing_support::nginxMissing()) GTEST_SKIP() << *missing;
  testing_support::TempDir tmp;
  const fs::path release = tmp / "release";
  fs::create_directories(release / "files");
  // Serves the same kind of release folder with a stock configuration that knows nothing of the
  // release format.
  testing_support::NginxServer nginx(release);
  ASSERT_GT(nginx.port(), 0);
  updateFromRanges(tmp.path(), release, nginx.url("/manifest.json"), [&] {
    nginx.stop();
    Answers got;
    // Only requests for the new archive count. Manifest and index fetches are left out.
    for (const auto& e : nginx.log()) {
      if (e.path == "/files/client-1.1.0.zip") got.emplace_back(e.status, e.bytes);
    }
    return got;
  });
}

// A signed release from key to game: a new key, a signed manifest served by the
// publisher, and a launcher built to trust the test keys installing only what they signed.
TEST(PublishSigned, KeygenSignServeAndInstall) {
  // The key is kept outside the release folder, so no warning applies. The keyed launcher trusts
  // only its built-in test keys, not this new one.
  testing_support::TempDir tmp;
  const fs::path release = tmp / "release", client = tmp / "client", key = tmp / "neu.pem";
  fs::create_directories(tmp / "config");
  fs::create_directories(tmp / "home");

  auto made = publish({"keygen", "-out", key.string()});
  ASSERT_EQ(made.exitStatus, 0) << made.err;
  // keygen prints exactly one line on standard output: the public key, which is used below to
  // verify.
  const std::string pub = made.out.substr(0, made.out.find('\n'));
  EXPECT_EQ(made.out, pub + "\n");
  // The new private key is readable by its owner only.
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms(0600));
  // A second keygen to the same path fails with exit status 1 and does not overwrite the key.
  auto again = publish({"keygen", "-out", key.string()});
  EXPECT_EQ(again.exitStatus, 1);
  EXPECT_THAT(again.err, HasSubstr("existiert bereits"));

  ASSERT_EQ(publish({"demo", release.string()}).exitStatus, 0);
  const fs::path archive = *fs::directory_iterator(release / "files");
  auto sign = [&](const fs::path& withKey) {
    return publish({"manifest", "-out", (release / "manifest.json").string(), "-client-version", "1.0.0",
                    "-client-archive", archive.string(), "-client-executable", "bin/orvane", "-sign-key",
                    withKey.string()});
  };
  // A group-readable key makes signing fail with exit status 1.
  fs::permissions(key, fs::perms(0640));
  auto loose = sign(key);
  EXPECT_EQ(loose.exitStatus, 1);
  EXPECT_THAT(loose.err, HasSubstr("ist für andere lesbar"));
  // With 0600 restored, signing writes manifest.json.sig beside the manifest.
  fs::permissions(key, fs::perms(0600));
  auto signedByNew = sign(key);
  ASSERT_EQ(signedByNew.exitStatus, 0) << signedByNew.err;
  ASSERT_TRUE(fs::exists(release / "manifest.json.sig"));

  ServeProcess server({release.string()});
  ASSERT_GT(server.port(), 0);
  const std::string manifestURL = server.url("/manifest.json");
  {
    // The new key's own line verifies what the publisher signed and served.
    auto keys = update::parsePublicKeys(pub);
    ASSERT_TRUE(keys.has_value());
    auto http = update::NewHttpClient();
    auto m = update::FetchManifest(
        base::Context::background(), *http, manifestURL, [&](std::string_view bytes, const update::Url& from) {
          return update::VerifyReleaseSignature(base::Context::background(), *http, from.text(), bytes, *keys);
        });
    EXPECT_TRUE(m.has_value()) << m.error().text();
  }

  // The keyed launcher binary, installing without starting the game.
  auto launch = [&] {
    return testing_support::runProcess({
        .argv = {ORVN_LAUNCHER_KEYED_BIN, "-cli", "-launch=false", "-install-dir", client.string()},
        .env = {{"ORVN_MANIFEST_URL", manifestURL},
                {"XDG_CONFIG_HOME", (tmp / "config").string()},
                {"HOME", (tmp / "home").string()}},
        .timeout = std::chrono::seconds(60),
    });
  };
  const std::string refused = "Das Release ist nicht vom Herausgeber signiert: ";
  // The release is signed by a key this launcher does not hold, so it is refused with exit status
  // 1 and the client folder is never created.
  auto notTrusted = launch();
  EXPECT_EQ(notTrusted.exitStatus, 1);
  EXPECT_THAT(notTrusted.err, HasSubstr(refused + "Signatur passt zu keinem Schlüssel dieses Launchers"));
  EXPECT_FALSE(fs::exists(client));

  // Either trusted key serves: the second is how a key is rotated.
  for (const char* fixture : {"release-test-key.pem", "release-test-key-2.pem"}) {
    SCOPED_TRACE(fixture);
    const fs::path copy = tmp / fixture;
    // overwrite_existing lets the copy replace a file already at that path. Mode 0600 is needed
    // because signing refuses keys readable by others.
    fs::copy_file(fs::path(ORVN_FIXTURES) / fixture, copy, fs::copy_options::overwrite_existing);
    fs::permissions(copy, fs::perms(0600));
    ASSERT_EQ(sign(copy).exitStatus, 0);
    // Removing the client forces a fresh install, so the success line shows.
    fs::remove_all(client);
    auto installed = launch();
    ASSERT_EQ(installed.exitStatus, 0) << installed.err;
    EXPECT_THAT(installed.out, HasSubstr("Client wurde aktualisiert.\n"));
  }

  // One byte changed after signing, or no signature at all: refused, nothing installed.
  const std::string signedText = testing_support::readBytes(release / "manifest.json");
  // One trailing space after signing changes the signed bytes.
  ASSERT_THAT(base::writeFile(release / "manifest.json", signedText + " "), Succeeded());
  fs::remove_all(client);
  auto tampered = launch();
  EXPECT_EQ(tampered.exitStatus, 1);
  EXPECT_THAT(tampered.err, HasSubstr(refused));
  // The original text comes back without its signature. The launcher then gets a 404 for the .sig
  // file and refuses.
  fs::remove(release / "manifest.json.sig");
  ASSERT_THAT(base::writeFile(release / "manifest.json", signedText), Succeeded());
  auto unsignedRelease = launch();
  EXPECT_EQ(unsignedRelease.exitStatus, 1);
  EXPECT_THAT(unsignedRelease.err, HasSubstr(refused + "Signatur laden: HTTP 404"));
  // Neither refused run created the client folder.
  EXPECT_FALSE(fs::exists(client));
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

// A demo release signed with the test key, served by the publisher, and a keyed
// launcher in LAN mode (which follows the server's version downwards too) installing it.
class SignedLanRelease {
 public:
  // Sets up the release with the first test key at mode 0600. A constructor cannot ASSERT, so a
  // failed demo run is recorded with EXPECT.
  SignedLanRelease() {
    fs::create_directories(tmp_ / "config");
    fs::copy_file(fs::path(ORVN_FIXTURES) / "release-test-key.pem", key_);
    fs::permissions(key_, fs::perms(0600));
    EXPECT_EQ(publish({"demo", release_.string()}).exitStatus, 0);
    archive_ = *fs::directory_iterator(release_ / "files");
  }

  const fs::path& release() const { return release_; }
  const fs::path& archive() const { return archive_; }
  std::string manifest() const { return testing_support::readBytes(release_ / "manifest.json"); }
  std::string signature() const { return testing_support::readBytes(release_ / "manifest.json.sig"); }
  // The version file the launcher writes into the install folder after an install.
  std::string installed() const { return testing_support::readBytes(client_ / ".orvn-version"); }

  // Writes and signs the manifest of client `version` published at `published`.
  testing_support::RunResult sign(const std::string& version, const std::string& published,
                                  std::vector<std::string> extra = {}) {
    // Inserted in front, so the extra options follow the fixed ones on the command line.
    extra.insert(extra.begin(), {"manifest", "-out", (release_ / "manifest.json").string(), "-client-version", version,
                                 "-client-archive", archive_.string(), "-client-executable", "bin/orvane", "-sign-key",
                                 key_.string(), "-published", published});
    return publish(extra);
  }

  // LAN mode, installing without starting the game. HOME is the temporary folder itself.
  testing_support::RunResult launch(const ServeProcess& server) const {
    return testing_support::runProcess({
        .argv = {ORVN_LAUNCHER_KEYED_BIN, "-cli", "-launch=false", "-network-mode=lan", "-install-dir",
                 client_.string()},
        .env = {{"ORVN_MANIFEST_URL", server.url("/manifest.json")},
                {"XDG_CONFIG_HOME", (tmp_ / "config").string()},
                {"HOME", tmp_.path().string()}},
        .timeout = std::chrono::seconds(60),
    });
  }

 private:
  // Declared before the paths, so it is constructed before the initializers that use it. Members
  // are initialised in declaration order.
  testing_support::TempDir tmp_;
  fs::path release_ = tmp_ / "release", client_ = tmp_ / "client", key_ = tmp_ / "schluessel.pem", archive_;
};

// A server that serves an earlier signed release again: the signed publication time
// refuses it, and a deliberate step back, published anew, still goes through.
TEST(PublishSigned, AnEarlierSignedReleaseServedAgainIsNotInstalled) {
  SignedLanRelease r;
  ServeProcess server({r.release().string()});
  ASSERT_GT(server.port(), 0);

  // 1.0.0 is signed with an earlier publication time and installed, then 2.0.0 with a later one is
  // installed as an update.
  ASSERT_EQ(r.sign("1.0.0", "2026-05-01T12:00:00Z").exitStatus, 0);
  const std::string oldManifest = r.manifest(), oldSignature = r.signature();
  EXPECT_THAT(oldManifest, HasSubstr("\"published\": \"2026-05-01T12:00:00Z\""));
  ASSERT_EQ(r.launch(server).exitStatus, 0);
  ASSERT_EQ(r.sign("2.0.0", "2026-06-01T12:00:00Z").exitStatus, 0);
  auto updated = r.launch(server);
  ASSERT_EQ(updated.exitStatus, 0) << updated.err;
  EXPECT_EQ(r.installed(), "2.0.0\n");

  // The earlier manifest comes back with its valid signature. The launcher refuses it as stale,
  // since this source already delivered a later publication time, and 2.0.0 stays installed.
  ASSERT_THAT(base::writeFile(r.release() / "manifest.json", oldManifest), Succeeded());
  ASSERT_THAT(base::writeFile(r.release() / "manifest.json.sig", oldSignature), Succeeded());
  auto replayed = r.launch(server);
  EXPECT_THAT(replayed.out + replayed.err,
              HasSubstr("Veraltetes Manifest abgelehnt: veröffentlicht 2026-05-01T12:00:00Z, diese Quelle hat bereits "
                        "ein Manifest vom 2026-06-01T12:00:00Z geliefert"));
  EXPECT_EQ(r.installed(), "2.0.0\n");

  // The same 1.0.0 signed again with a newer publication time is accepted, and LAN mode installs
  // the lower version.
  ASSERT_EQ(r.sign("1.0.0", "2026-06-02T08:00:00Z").exitStatus, 0);
  auto rolledBack = r.launch(server);
  ASSERT_EQ(rolledBack.exitStatus, 0) << rolledBack.err;
  EXPECT_EQ(r.installed(), "1.0.0\n");

  // A time without the expected form is refused with exit status 1.
  auto badTime = r.sign("1.0.0", "2026-06-02 08:00");
  EXPECT_EQ(badTime.exitStatus, 1);
  EXPECT_THAT(badTime.err, HasSubstr("Veröffentlichungszeit \"2026-06-02 08:00\" hat nicht die Form"));
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

// A publication time far ahead, by a typo or a wrong clock: the publisher refuses it
// unless told, and a launcher that takes it still takes the releases that follow.
TEST(PublishSigned, AReleaseDatedAheadByMistakeHoldsNoLaterOneBack) {
  SignedLanRelease r;
  const std::string demoManifest = r.manifest();
  // A time far ahead of this machine's clock is refused by default. The manifest stays the demo's
  // and no signature is written.
  auto refused = r.sign("2.0.0", "2099-01-01T00:00:00Z");
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_THAT(refused.err, StartsWith("Fehler: Veröffentlichungszeit 2099-01-01T00:00:00Z liegt mehr als 5 Minuten "
                                      "nach der Uhr dieses Rechners ("));
  EXPECT_THAT(refused.err, HasSubstr("mit -allow-future trotzdem verwenden"));
  EXPECT_EQ(r.manifest(), demoManifest);
  EXPECT_FALSE(fs::exists(r.release() / "manifest.json.sig"));

  ServeProcess server({r.release().string()});
  ASSERT_GT(server.port(), 0);
  // -allow-future signs it anyway, and the launcher installs 2.0.0 and keeps that far-ahead time.
  ASSERT_EQ(r.sign("2.0.0", "2099-01-01T00:00:00Z", {"-allow-future"}).exitStatus, 0);
  auto ahead = r.launch(server);
  ASSERT_EQ(ahead.exitStatus, 0) << ahead.err;
  EXPECT_EQ(r.installed(), "2.0.0\n");

  // The correction, as early as launchers that saw the mistake take it: the tolerance
  // after now, which the publisher allows without being told.
  const std::string correction = update::formatPublicationTime(std::time(nullptr) + update::kPublicationClockTolerance);
  auto corrected = r.sign("1.0.0", correction);
  ASSERT_EQ(corrected.exitStatus, 0) << corrected.err;
  // This launcher accepts the correction even though its time is earlier than the one it kept, and
  // installs 1.0.0.
  auto after = r.launch(server);
  ASSERT_EQ(after.exitStatus, 0) << after.err;
  EXPECT_EQ(r.installed(), "1.0.0\n");
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

}  // namespace
