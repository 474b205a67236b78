// The terminal mode end to end: the real launcher binary, a loopback update server with
// real manifests and ZIP archives, a fresh home, and a fake game that records how it
// was started.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/sizes.h"
#include "build_config.h"
#include "support/loopback_server.h"
#include "support/pty_process.h"
#include "support/raw_socket.h"
#include "support/release_server.h"
#include "support/run_process.h"
#include "support/strace.h"
#include "support/temp_dir.h"
#include "support/wait_state.h"
#include "support/zip_builder.h"
#include "update/file_index.h"
#include "update/install.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing_support::sha256Hex;
const auto readAll = testing_support::readBytes;

// Records its working folder and arguments, one per line, into $GAME_RECORD.
constexpr char kGameScript[] =
    "#!/bin/sh\n"
    "{ pwd; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"$GAME_RECORD.tmp\"\n"
    "mv \"$GAME_RECORD.tmp\" \"$GAME_RECORD\"\n";

std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class TerminalMode : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp / "home");
    fs::create_directories(tmp / "config");
    installDir = (tmp / "spiele" / "client").string();
    server.server().Get("/manifest.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu);
      ++manifestRequests;
      res.set_content(manifest, "application/json");
    });
    server.server().Get(R"(/files/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      auto it = files.find(req.matches[1]);
      if (it == files.end()) {
        res.status = 404;
        return;
      }
      fileRequests.push_back(it->first + " " + (req.has_header("Range") ? req.get_header_value("Range") : "-"));
      const std::string etag = "\"" + sha256Hex(it->second).substr(0, 16) + etagSuffix + "\"";
      res.set_header("ETag", etag);
      if (req.has_header("If-Range") && req.get_header_value("If-Range") != etag) {
        const_cast<httplib::Request&>(req).ranges.clear();
      }
      if (const size_t cut = dropAt.exchange(0); cut > 0) {
        // Ends the connection once the body reaches `cut`, a range's included.
        res.set_content_provider(it->second.size(), "application/zip",
                                 [cut, body = it->second](size_t offset, size_t length, httplib::DataSink& sink) {
                                   if (offset >= cut) return false;
                                   return sink.write(body.data() + offset, std::min(offset + length, cut) - offset);
                                 });
        return;
      }
      if (ignoreRanges) {
        // The library cuts the asked range out of any answer by itself; forgetting the
        // request's ranges plays a server that knows none and sends the whole file.
        const_cast<httplib::Request&>(req).ranges.clear();
        res.set_content(it->second, "application/zip");
        return;
      }
      if (!holdDownloads) {
        res.set_content(it->second, "application/zip");
        return;
      }
      // Sends a first part, then holds the rest back until the test lets go (bounded).
      res.set_content_provider(it->second.size(), "application/zip",
                               [this, body = it->second](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset >= kHeldBack) {
                                   testing_support::waitUntil([this] { return !holdDownloads; }, 30s, 10ms);
                                 }
                                 const size_t end = offset < kHeldBack ? kHeldBack : body.size();
                                 return sink.write(body.data() + offset, std::min(end, body.size()) - offset);
                               });
    });
    server.start();
  }

  // The server's handlers read the fields below; stop it before they are destroyed.
  void TearDown() override {
    holdDownloads = false;
    server.stop();
    if (!smallMount.empty()) ::umount2(smallMount.c_str(), MNT_DETACH);
  }

  // A file system of `size` ("4m") of its own at tmp/klein, gone with the test; empty
  // where mounting is refused.
  fs::path smallFileSystem(const char* size) {
    const fs::path at = tmp / "klein";
    fs::create_directories(at);
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) != 0) return {};
    smallMount = at;
    return at;
  }

  // Publishes a client release (and optionally a launcher release for this platform).
  void publish(const std::string& clientVersion, const std::string& launcherVersion = "",
               std::size_t noiseBytes = 1 << 20) {
    const fs::path zipPath = tmp / ("client-" + clientVersion + ".zip");
    testing_support::ZipBuilder zip(zipPath);
    // A megabyte of noise, so that the archive arrives in many pieces and progress has tenths to show.
    std::mt19937 noise(42);
    std::string assets(noiseBytes, '\0');
    for (auto& c : assets) c = static_cast<char>(noise());
    zip.folder("bin/").file("bin/orvane", kGameScript, 0755).file("data/version.txt", clientVersion);
    zip.file("data/assets.bin", assets);
    zip.write();
    publishArchive(clientVersion, zipPath, launcherVersion);
  }

  // Publishes the client archive at `zipPath` as release `clientVersion`.
  void publishArchive(const std::string& clientVersion, const fs::path& zipPath,
                      const std::string& launcherVersion = "") {
    const std::string bytes = readAll(zipPath);
    const std::string name = "client-" + clientVersion + ".zip";
    std::string index;
    if (withIndex) {
      auto built = update::BuildFileIndex(zipPath);
      if (!built) ADD_FAILURE() << built.error().text();
      const std::string text = built ? update::formatFileIndex(*built) : std::string();
      std::lock_guard lock(mu);
      files[name + ".index.json"] = text;
      index = R"(, "index": {"url": "files/)" + name + R"(.index.json", "sha256": ")" + sha256Hex(text) +
              R"(", "size": )" + std::to_string(text.size()) + "}";
    }
    std::string launcher = std::string(R"({"version": ")") + build::kLauncherVersion + R"("})";
    if (!launcherVersion.empty()) {
      files["launcher.zip"] = "launcher";
      launcher = R"({"version": ")" + launcherVersion + R"(", "artifacts": {")" + std::string(build::kPlatformKey) +
                 R"(": {"url": "files/launcher.zip", "sha256": ")" + sha256Hex("launcher") + R"("}}})";
    }
    std::lock_guard lock(mu);
    files[name] = bytes;
    manifest = R"({"schema_version": 1, "launcher": )" + launcher + R"(, "client": {"version": ")" + clientVersion +
               R"(", "artifacts": {")" + std::string(build::kPlatformKey) + R"(": {"url": "files/)" + name +
               R"(", "sha256": ")" + sha256Hex(bytes) + R"(", "size": )" + std::to_string(bytes.size()) +
               R"(, "executable": "bin/orvane")" + index + "}}}}";
  }

  std::map<std::string, std::optional<std::string>> env(const std::string& manifestURL) {
    return {{"HOME", (tmp / "home").string()},
            {"XDG_CONFIG_HOME", (tmp / "config").string()},
            {"ORVN_MANIFEST_URL", manifestURL},
            {"GAME_RECORD", record().string()}};
  }

  testing_support::RunResult run(std::vector<std::string> args, std::string manifestURL = "") {
    if (manifestURL.empty()) manifestURL = server.url("/manifest.json");
    args.insert(args.begin(), ORVN_LAUNCHER_BIN);
    return testing_support::runProcess({.argv = args, .env = env(manifestURL), .timeout = 120s});
  }

  fs::path record() const { return tmp / "game-record.txt"; }

  // The lines the game wrote: working folder, then its arguments. Empty when it never ran.
  std::vector<std::string> gameStart(std::chrono::milliseconds wait = 20s) {
    testing_support::waitUntil([this] { return fs::exists(record()); }, wait, 20ms);
    std::vector<std::string> lines;
    std::istringstream in(readAll(record()));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    fs::remove(record());
    return lines;
  }

  std::vector<std::string> leftoverArchives() const {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(tmp / "spiele")) {
      if (e.path().filename().string().starts_with(".orvn-client-")) found.push_back(e.path().string());
    }
    return found;
  }

  // The part of the standard output after the banner.
  static std::string afterBanner(const std::string& out) {
    const std::string rule = "  " + std::string(69, '-') + "\n\n";
    auto at = out.find(rule);
    return at == std::string::npos ? out : out.substr(at + rule.size());
  }

  testing_support::TempDir tmp;
  // Routes read these: declared before the server, so they outlive its thread.
  std::mutex mu;
  std::string manifest;
  std::map<std::string, std::string> files;
  std::string installDir;
  // While set, downloads stop after their first kHeldBack bytes.
  static constexpr size_t kHeldBack = 256 << 10;
  std::atomic<bool> holdDownloads{false};
  // Releases published from now on name a file index beside their archive.
  bool withIndex = false;
  // While set, files come whole with 200 whatever range was asked for.
  std::atomic<bool> ignoreRanges{false};
  // The next file answer ends its connection after this many bytes of the file (0: none).
  std::atomic<size_t> dropAt{0};
  // Appended inside every ETag: a change plays a file replaced on the server.
  std::string etagSuffix;
  // Where smallFileSystem mounted one.
  fs::path smallMount;
  // "<name> <Range header or ->" of every file request, in order.
  std::vector<std::string> fileRequests;
  int manifestRequests = 0;

  // Kills an update from 1.0.0 to 2.0.0 (`repair`: a repair of a damaged 1.0.0 with the
  // player's own files in it) at every call that changes the install folder's
  // neighbourhood, and checks what the next run finds (see kKillCalls).
  void killAtEveryPoint(bool repair = false);
  testing_support::LoopbackServer server;
};

TEST_F(TerminalMode, FreshInstallUpdateAndUpToDateEachStartTheGame) {
  publish("1.2.0");
  auto first = run({"-cli", "-install-dir", installDir, "--", "-fenster", "zwei worte"});
  ASSERT_EQ(first.exitStatus, 0) << first.err;
  const std::string body = afterBanner(first.out);
  // Nothing to build a delta from, so nothing is said about it: the progress follows at once.
  EXPECT_TRUE(body.starts_with("Client-Ordner: " + installDir +
                               "\n\nClient-Update: 0.0.0 -> 1.2.0\nClient 1.2.0:   0 % (0 B / "))
      << body;
  EXPECT_TRUE(body.ends_with("Client wird entpackt ...\nClient wurde aktualisiert.\nClient wird gestartet ...\n"))
      << body;
  // Redirected output: one milestone line per tenth, eleven in all.
  int milestoneLines = 0;
  for (std::size_t at = 0; (at = body.find("Client 1.2.0: ", at)) != std::string::npos; ++at) ++milestoneLines;
  EXPECT_EQ(milestoneLines, 11) << body;
  EXPECT_NE(body.find("Client 1.2.0: 100 % ("), std::string::npos);
  EXPECT_EQ(gameStart(), (std::vector<std::string>{installDir, "-fenster", "zwei worte"}));
  EXPECT_EQ(first.err, "");

  publish("1.3.0");
  fs::create_directories(fs::path(installDir) / "alt");
  auto second = run({"-cli", "-install-dir", installDir});
  ASSERT_EQ(second.exitStatus, 0) << second.err;
  EXPECT_NE(afterBanner(second.out).find("Client-Update: 1.2.0 -> 1.3.0\n"), std::string::npos);
  EXPECT_EQ(readAll(fs::path(installDir) / "data/version.txt"), "1.3.0");
  EXPECT_FALSE(fs::exists(fs::path(installDir) / "alt")) << "only the new content remains";
  EXPECT_EQ(gameStart(), (std::vector<std::string>{installDir}));
  // The old client goes after the game has started, and before the launcher ends.
  EXPECT_EQ(namesIn(tmp / "spiele"), (std::vector<std::string>{"client"}));

  auto third = run({"-cli", "-install-dir", installDir, "x"});
  ASSERT_EQ(third.exitStatus, 0) << third.err;
  EXPECT_EQ(afterBanner(third.out),
            "Client-Ordner: " + installDir + "\n\nClient ist aktuell: 1.3.0\nClient wird gestartet ...\n");
  EXPECT_EQ(gameStart(), (std::vector<std::string>{installDir, "x"}));
  EXPECT_EQ(leftoverArchives(), std::vector<std::string>{});
}

TEST_F(TerminalMode, MaxRateOptionLimitsTheDownloadOverTheSettings) {
  publish("1.2.0", "", 3'000'000);
  const fs::path settings = tmp / "config" / "orvane" / "orvn-launcher.json";
  const std::string saved = "{\n  \"install_dir\": \"" + installDir + "\",\n  \"max_rate\": \"50M\"\n}\n";
  fs::create_directories(settings.parent_path());
  { std::ofstream(settings) << saved; }

  auto bad = run({"-cli", "-max-rate=schnell", "-install-dir", installDir});
  EXPECT_EQ(bad.exitStatus, 1);
  EXPECT_NE(bad.err.find("--max-rate: Download-Limit \"schnell\" nicht lesbar"), std::string::npos) << bad.err;
  EXPECT_FALSE(fs::exists(installDir));

  // 3 MB at 1 MB/s: three seconds, at least two whatever else the run does.
  const auto start = std::chrono::steady_clock::now();
  auto limited = run({"-cli", "-launch=false", "-max-rate=1M", "-install-dir", installDir});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(limited.exitStatus, 0) << limited.err;
  EXPECT_TRUE(afterBanner(limited.out).starts_with("Client-Ordner: " + installDir + "\nDownload-Limit: 1 MB/s\n\n"))
      << limited.out;
  EXPECT_GE(took, 2s);
  EXPECT_EQ(readAll(settings), saved) << "the option serves this run only";
}

TEST_F(TerminalMode, AnUnreadableLimitInTheSettingsIsNamedOnceAndLimitsNothing) {
  publish("1.2.0");
  const fs::path settings = tmp / "config" / "orvane" / "orvn-launcher.json";
  fs::create_directories(settings.parent_path());
  { std::ofstream(settings) << "{\"install_dir\": \"" + installDir + "\", \"max_rate\": \"5 MB/s\"}\n"; }

  auto unlimited = run({"-cli", "-launch=false"});
  ASSERT_EQ(unlimited.exitStatus, 0) << unlimited.err;
  const std::string hint = "Hinweis: Konfiguration " + settings.string() +
                           ", \"max_rate\": Download-Limit \"5 MB/s\" nicht lesbar (Bytes pro Sekunde oder mit K, M, "
                           "G, z. B. 5M, 500K, 2,5M; 0: kein Limit); es gilt kein Download-Limit.\n";
  const std::string body = afterBanner(unlimited.out);
  EXPECT_TRUE(body.starts_with("Client-Ordner: " + installDir + "\n" + hint + "\n")) << body;
  EXPECT_EQ(body.find("Hinweis:"), body.rfind("Hinweis:")) << body;
  EXPECT_TRUE(update::HasInstallation(installDir));

  // A limit given for the run leaves the file's value unread.
  auto option = run({"-cli", "-check-only", "-max-rate=0"});
  ASSERT_EQ(option.exitStatus, 0) << option.err;
  EXPECT_EQ(option.out.find("Hinweis:"), std::string::npos) << option.out;
}

TEST_F(TerminalMode, LanModeAppendsServerListArgumentAndMayGoBack) {
  publish("2.0.0");
  ASSERT_EQ(run({"-cli", "-launch=false", "-install-dir", installDir}).exitStatus, 0);
  publish("1.9.0");
  // Internet mode never goes back.
  auto internet = run({"-cli", "-install-dir", installDir, "a"});
  ASSERT_EQ(internet.exitStatus, 0) << internet.err;
  EXPECT_NE(internet.out.find("Client ist aktuell: 2.0.0\n"), std::string::npos);
  EXPECT_EQ(gameStart(), (std::vector<std::string>{installDir, "a"}));
  // A LAN server may move the client to an older version.
  auto lan = run({"-cli", "-network-mode=lan", "-install-dir", installDir, "a"});
  ASSERT_EQ(lan.exitStatus, 0) << lan.err;
  EXPECT_NE(lan.out.find("Client-Update: 2.0.0 -> 1.9.0\n"), std::string::npos);
  EXPECT_EQ(gameStart(), (std::vector<std::string>{installDir, "a", "--server-list-url", "off"}));
}

TEST_F(TerminalMode, CheckOnlyNeverAsksDownloadsOrStarts) {
  publish("1.0.0", "9.9.9");
  auto notice = run({"-check-only", "-install-dir", installDir});
  ASSERT_EQ(notice.exitStatus, 0) << notice.err;
  EXPECT_EQ(afterBanner(notice.out), "Client-Ordner: " + installDir + "\n\nLauncher-Update verfügbar: 9.9.9\n");

  publish("1.0.0");
  auto update = run({"-check-only", "-install-dir", installDir});
  ASSERT_EQ(update.exitStatus, 0) << update.err;
  EXPECT_EQ(afterBanner(update.out), "Client-Ordner: " + installDir + "\n\nClient-Update: 0.0.0 -> 1.0.0\n");
  EXPECT_FALSE(fs::exists(installDir));
  EXPECT_EQ(gameStart(200ms), std::vector<std::string>{});

  testing_support::ClosedPort closed;
  auto unreachable = run({"-check-only", "-install-dir", installDir}, closed.url("/manifest.json"));
  EXPECT_EQ(unreachable.exitStatus, 1);
  EXPECT_TRUE(unreachable.err.starts_with("Fehler: Manifest laden: ")) << unreachable.err;
}

TEST_F(TerminalMode, NewerLauncherIsMentionedAndTheClientStillUpdated) {
  publish("1.0.0", "9.9.9");
  auto r = run({"-cli", "-launch=false", "-install-dir", installDir});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_NE(afterBanner(r.out).find("\n\nLauncher-Updates bitte in der grafischen Oberfläche installieren.\n"
                                    "Client-Update: 0.0.0 -> 1.0.0\n"),
            std::string::npos);
  EXPECT_TRUE(afterBanner(r.out).ends_with("Client wurde aktualisiert.\n"));
  EXPECT_EQ(gameStart(200ms), std::vector<std::string>{});
}

TEST_F(TerminalMode, UnreachableServerFallsBackToTheInstalledGame) {
  testing_support::ClosedPort closed;
  const std::string down = closed.url("/manifest.json");
  auto none = run({"-cli", "-install-dir", installDir}, down);
  EXPECT_EQ(none.exitStatus, 1);
  EXPECT_TRUE(none.err.starts_with("Fehler: Manifest laden: "))
      << "the fetch error, not the search error: " << none.err;

  publish("1.0.0");
  ASSERT_EQ(run({"-cli", "-launch=false", "-install-dir", installDir}).exitStatus, 0);
  auto fallback = run({"-cli", "-install-dir", installDir, "arg"}, down);
  ASSERT_EQ(fallback.exitStatus, 0) << fallback.err;
  EXPECT_TRUE(fallback.err.starts_with("Updatequelle nicht erreichbar: Manifest laden: ")) << fallback.err;
  EXPECT_TRUE(fallback.err.ends_with(". Starte lokale Installation.\n")) << fallback.err;
  EXPECT_EQ(afterBanner(fallback.out), "Client-Ordner: " + installDir + "\n\n");
  EXPECT_EQ(gameStart(), (std::vector<std::string>{installDir, "arg"}));

  auto noLaunch = run({"-cli", "-launch=false", "-install-dir", installDir}, down);
  EXPECT_EQ(noLaunch.exitStatus, 1);
  EXPECT_EQ(gameStart(200ms), std::vector<std::string>{});
}

TEST_F(TerminalMode, ClientExecutableOptionWins) {
  publish("1.0.0");
  ASSERT_EQ(run({"-cli", "-launch=false", "-install-dir", installDir}).exitStatus, 0);
  fs::copy_file(fs::path(installDir) / "bin/orvane", fs::path(installDir) / "anders.sh");
  std::ofstream(fs::path(installDir) / "anders.sh", std::ios::app) << "echo anders >> \"$GAME_RECORD\"\n";
  auto r = run({"-cli", "-client-executable", "anders.sh", "-install-dir", installDir});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(gameStart(), (std::vector<std::string>{installDir, "anders"}));

  auto bad = run({"-cli", "-client-executable", "../../weg", "-install-dir", installDir});
  EXPECT_EQ(bad.exitStatus, 1);
  EXPECT_EQ(bad.err, "Fehler: unsicherer Client-Pfad \"../../weg\"\n");
}

TEST_F(TerminalMode, FailedDownloadLeavesInstallationAndNoArchive) {
  publish("1.0.0");
  ASSERT_EQ(run({"-cli", "-launch=false", "-install-dir", installDir}).exitStatus, 0);
  publish("1.1.0");
  {
    std::lock_guard lock(mu);
    files["client-1.1.0.zip"][100] ^= 0x55;  // the digest no longer matches
  }
  auto r = run({"-cli", "-install-dir", installDir});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_TRUE(r.err.starts_with("Fehler: ")) << r.err;
  EXPECT_EQ(readAll(fs::path(installDir) / "data/version.txt"), "1.0.0");
  EXPECT_EQ(leftoverArchives(), std::vector<std::string>{});
  EXPECT_EQ(gameStart(200ms), std::vector<std::string>{});
}

// On a terminal: the question, the progress heading with redrawn status line, and the
// choice saved with the network settings that were there.
TEST_F(TerminalMode, TerminalPromptAndProgress) {
  publish("1.0.0");
  const fs::path settings = tmp / "config" / "orvane" / "orvn-launcher.json";
  fs::create_directories(settings.parent_path());
  std::ofstream(settings)
      << R"({"network_mode": "internet", "lan_manifest_url": "http://lan.test:8088/manifest.json"})";
  const fs::path full = tmp / "voll";
  fs::create_directories(full);
  std::ofstream(full / "brief.txt") << "x";

  testing_support::PtyProcess p({ORVN_LAUNCHER_BIN, "-cli", "spiel"}, env(server.url("/manifest.json")));
  ASSERT_TRUE(p.readUntil("Wohin soll der Client installiert werden?")) << p.output();
  ASSERT_TRUE(p.readUntil("> "));
  p.type(full.string() + "\n");
  ASSERT_TRUE(
      p.readUntil("ist nicht leer und enthält keine ORVN-Installation. Bitte einen leeren oder neuen Ordner "
                  "wählen, zum Beispiel " +
                  (full / "client").string()))
      << p.output();
  ASSERT_TRUE(p.readUntil("> "));
  p.type("\n");  // the proposal
  EXPECT_EQ(p.wait(), 0) << p.output() << p.errors();
  const std::string proposal = (tmp / "config" / "orvane" / "client").string();
  const std::string& out = p.output();
  EXPECT_NE(out.find("Client-Ordner: " + proposal + "\r\n\r\nClient-Update: 0.0.0 -> 1.0.0\r\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("Client 1.0.0 ("), std::string::npos) << out;
  EXPECT_NE(out.find("\r[========================] 100 %"), std::string::npos) << out;
  EXPECT_NE(out.find("Client wird entpackt ..."), std::string::npos);
  EXPECT_EQ(gameStart(), (std::vector<std::string>{proposal, "spiel"}));
  EXPECT_EQ(readAll(settings), "{\n  \"install_dir\": \"" + proposal +
                                   "\",\n  \"network_mode\": \"internet\",\n  \"lan_manifest_url\": "
                                   "\"http://lan.test:8088/manifest.json\"\n}\n");
}

}  // namespace

namespace {

// Parsing stops at the first argument that is not an option, or after "--"; the rest
// reaches the game unchanged.
TEST_F(TerminalMode, StopRulesDecideWhatTheGameReceives) {
  publish("1.0.0");
  ASSERT_EQ(run({"-cli", "-launch=false", "-install-dir", installDir}).exitStatus, 0);
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> game;
  };
  const Case cases[] = {
      {{"-cli", "-install-dir", installDir, "foo", "-launch=false"}, {"foo", "-launch=false"}},
      {{"-cli", "-install-dir", installDir, "--", "-x"}, {"-x"}},
      {{"-cli", "-install-dir", installDir, "-launch", "false"}, {"false"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto r = run(c.args);
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    auto want = c.game;
    want.insert(want.begin(), installDir);
    EXPECT_EQ(gameStart(), want);
  }
}

}  // namespace

namespace {

// Every entry below `root` with its content ("<folder>" for folders, "<link> <target>"
// for links, which are never followed), for comparing installations by content.
std::map<std::string, std::string> contentOf(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(root).string();
    if (it->is_symlink()) {
      out[rel] = "<link> " + fs::read_symlink(it->path()).string();
    } else {
      out[rel] = it->is_directory() ? "<folder>" : readAll(it->path());
    }
  }
  return out;
}

// What a player adds to an installed client: a saved game and a link to it, a setting
// beside the client's data, an empty folder, and a link to a folder `outside`.
void addPlayersFiles(const fs::path& dir, const fs::path& outside) {
  fs::create_directories(dir / "saves");
  std::ofstream(dir / "saves/flug.sav") << "Spielstand";
  fs::create_symlink("flug.sav", dir / "saves/aktuell.sav");
  std::ofstream(dir / "data/user.cfg") << "fov=90";
  fs::create_directories(dir / "mods/leer");
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, dir / "extern");
}

// Waits (bounded) until a launcher has created its temporary archive, which it does
// holding the install lock, right before it downloads.
bool downloadUnderway(const fs::path& folder) {
  return testing_support::waitUntil(
      [&] {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(folder, ec)) {
          const std::string name = e.path().filename().string();
          // A kept part's record is written once the answer comes.
          if (name.starts_with(".orvn-client-") && name.ends_with(".zip") &&
              (!name.starts_with(".orvn-client-part-") || fs::exists(e.path().string() + ".json", ec))) {
            return true;
          }
        }
        return false;
      },
      30s, 10ms);
}

TEST_F(TerminalMode, CtrlCDuringTheDownloadCancelsAndLeavesNothingBehind) {
  publish("1.0.0");
  ASSERT_EQ(run({"-cli", "-launch=false", "-install-dir", installDir}).exitStatus, 0);
  const auto before = contentOf(installDir);
  publish("1.1.0");
  holdDownloads = true;

  testing_support::PtyProcess p({ORVN_LAUNCHER_BIN, "-cli", "-install-dir", installDir},
                                env(server.url("/manifest.json")));
  // The progress heading comes with the response, whose rest the server holds back.
  ASSERT_TRUE(p.readUntil("Client 1.1.0 (")) << p.output();
  ASSERT_TRUE(downloadUnderway(tmp / "spiele")) << p.output();
  p.type("\x03");  // the terminal turns it into SIGINT for the launcher
  EXPECT_EQ(p.wait(), 1) << p.output() << p.errors();
  EXPECT_NE(p.errors().find("Abbruch angefordert"), std::string::npos) << p.errors();
  EXPECT_TRUE(p.errors().ends_with("Fehler: Download abgebrochen. Die bisherige Installation bleibt erhalten.\n"))
      << p.errors();
  EXPECT_EQ(contentOf(installDir), before);
  EXPECT_EQ(namesIn(tmp / "spiele"), (std::vector<std::string>{"client"}));
  EXPECT_EQ(gameStart(200ms), std::vector<std::string>{});
}

// The kept part of an interrupted client download beside the install folder, and its record.
std::vector<fs::path> keptParts(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().filename().string().starts_with(".orvn-client-part-")) found.push_back(e.path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

TEST_F(TerminalMode, LostConnectionKeepsThePartAndTheNextRunContinuesIt) {
  publish("1.0.0");
  dropAt = 600'000;
  auto first = run({"-cli", "-launch=false", "-install-dir", installDir});
  ASSERT_NE(first.exitStatus, 0) << first.out;
  const auto parts = keptParts(tmp / "spiele");
  ASSERT_EQ(parts.size(), 2u) << testing::PrintToString(parts);
  EXPECT_EQ(parts[1].string(), parts[0].string() + ".json");
  // What arrived before the connection ended; the client may not see every last byte sent.
  const auto kept = fs::file_size(parts[0]);
  EXPECT_GT(kept, 500'000u);
  EXPECT_LE(kept, 600'000u);
  EXPECT_FALSE(fs::exists(installDir));

  fileRequests.clear();
  auto second = run({"-cli", "-launch=false", "-install-dir", installDir});
  ASSERT_EQ(second.exitStatus, 0) << second.err;
  EXPECT_NE(
      second.out.find("Download wird fortgesetzt: " + base::formatBytes(static_cast<std::int64_t>(kept)) + " von "),
      std::string::npos)
      << second.out;
  EXPECT_EQ(fileRequests, std::vector<std::string>{"client-1.0.0.zip bytes=" + std::to_string(kept) + "-"});
  EXPECT_EQ(readAll(fs::path(installDir) / "data/version.txt"), "1.0.0");
  EXPECT_EQ(namesIn(tmp / "spiele"), (std::vector<std::string>{"client"}));
}

// A kept part's name is known in advance: a file linked there from elsewhere, even with a
// fitting record, is never written through; the download starts afresh under a new file.
TEST_F(TerminalMode, AFileLinkedInAsThePartIsLeftAlone) {
  publish("1.0.0");
  dropAt = 600'000;
  ASSERT_NE(run({"-cli", "-launch=false", "-install-dir", installDir}).exitStatus, 0);
  const auto parts = keptParts(tmp / "spiele");
  ASSERT_EQ(parts.size(), 2u);
  const fs::path other = tmp / "fremd.bin";
  fs::copy_file(parts[0], other);
  fs::remove(parts[0]);
  fs::create_hard_link(other, parts[0]);
  const std::string before = readAll(other);

  fileRequests.clear();
  auto again = run({"-cli", "-launch=false", "-install-dir", installDir});
  ASSERT_EQ(again.exitStatus, 0) << again.err;
  EXPECT_EQ(fileRequests, std::vector<std::string>{"client-1.0.0.zip -"});
  EXPECT_TRUE(readAll(other) == before);
  EXPECT_EQ(readAll(fs::path(installDir) / "data/version.txt"), "1.0.0");
  EXPECT_EQ(namesIn(tmp / "spiele"), (std::vector<std::string>{"client"}));
}

// Whatever goes wrong with a kept part, the next run ends with the right client and
// nothing left over; what it asked for shows how it got there.
TEST_F(TerminalMode, AKeptPartThatCannotBeContinuedIsDownloadedAgain) {
  enum class Spoil { IgnoreRanges, ReplaceOnServer, DamagePart, InjectIntoValidator };
  struct Case {
    std::string name;
    Spoil spoil;
    std::vector<std::string> requests;
  };
  const std::vector<Case> cases = {
      {"server ignores ranges", Spoil::IgnoreRanges, {"client-1.0.0.zip bytes=@-"}},
      {"file replaced on the server", Spoil::ReplaceOnServer, {"client-1.0.0.zip bytes=@-"}},
      {"part damaged on disk", Spoil::DamagePart, {"client-1.0.0.zip bytes=@-", "client-1.0.0.zip -"}},
      // Would add a field of its own to the request: the record is worth nothing.
      {"line break in the record's validator", Spoil::InjectIntoValidator, {"client-1.0.0.zip -"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp / "spiele");
    ignoreRanges = false;
    {
      std::lock_guard lock(mu);
      etagSuffix.clear();
    }
    publish("1.0.0");
    dropAt = 600'000;
    ASSERT_NE(run({"-cli", "-launch=false", "-install-dir", installDir}).exitStatus, 0);
    const auto parts = keptParts(tmp / "spiele");
    ASSERT_EQ(parts.size(), 2u);
    const auto kept = fs::file_size(parts[0]);
    switch (c.spoil) {
      case Spoil::IgnoreRanges:
        ignoreRanges = true;
        break;
      case Spoil::ReplaceOnServer: {
        std::lock_guard lock(mu);
        etagSuffix = "-neu";
        break;
      }
      case Spoil::DamagePart: {
        std::fstream f(parts[0], std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(1000);
        f.put('\x5a').put('\x5b');
        break;
      }
      case Spoil::InjectIntoValidator: {
        auto record = update::ReadPartRecord(parts[0]);
        ASSERT_TRUE(record.has_value());
        record->validator += "\r\nX-Eingeschleust: 1";
        ASSERT_FALSE(update::WritePartRecord(parts[0], *record));
        break;
      }
    }

    fileRequests.clear();
    auto again = run({"-cli", "-launch=false", "-install-dir", installDir});
    ASSERT_EQ(again.exitStatus, 0) << again.err;
    // "@" stands for the part's size.
    auto expected = c.requests;
    if (auto at = expected[0].find('@'); at != std::string::npos) expected[0].replace(at, 1, std::to_string(kept));
    EXPECT_EQ(fileRequests, expected);
    EXPECT_EQ(readAll(fs::path(installDir) / "data/version.txt"), "1.0.0");
    EXPECT_EQ(namesIn(tmp / "spiele"), (std::vector<std::string>{"client"}));
  }
  ignoreRanges = false;
}

// Anything but a file of ours at the part's known name, put there by anyone who may
// write beside the install folder, neither blocks the download nor is followed: the
// sweep takes links and FIFOs (their names only), and the download steps around a
// folder, which may hold what is not ours, into a temporary archive of its own.
TEST_F(TerminalMode, WhateverLiesAtThePartsNameNeitherBlocksNorIsFollowed) {
  const fs::path games = tmp / "spiele";
  const fs::path outside = tmp / "fremd.bin";
  const struct {
    const char* name;
    std::function<void(const fs::path& part)> plant;
    bool stays;  // what was planted is still there afterwards
  } cases[] = {
      {"link to a file elsewhere", [&](const fs::path& part) { fs::create_symlink(outside, part); }, false},
      {"dangling link", [&](const fs::path& part) { fs::create_symlink(tmp / "nirgends", part); }, false},
      {"link as the record", [&](const fs::path& part) { fs::create_symlink(outside, part.string() + ".json"); },
       false},
      {"FIFO", [&](const fs::path& part) { ASSERT_EQ(::mkfifo(part.c_str(), 0600), 0); }, false},
      {"folder",
       [&](const fs::path& part) {
         fs::create_directories(part);
         ASSERT_FALSE(base::writeFile(part / "meins", "m"));
       },
       true},
  };
  publish("1.0.0");
  const std::string name = update::ClientPartName(sha256Hex(readAll(tmp / "client-1.0.0.zip")));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(games);
    fs::create_directories(games);
    ASSERT_FALSE(base::writeFile(outside, "fremd"));
    c.plant(games / name);
    fileRequests.clear();
    auto r = run({"-cli", "-launch=false", "-install-dir", installDir});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(fileRequests, std::vector<std::string>{"client-1.0.0.zip -"});
    EXPECT_EQ(readAll(fs::path(installDir) / "data/version.txt"), "1.0.0");
    EXPECT_EQ(readAll(outside), "fremd");
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "nirgends")));
    EXPECT_EQ(namesIn(games),
              c.stays ? (std::vector<std::string>{name, "client"}) : std::vector<std::string>{"client"});
  }
}

// Space the player can free again is no reason to lose what arrived: a write that
// finds the disk full keeps what it wrote, a run refused for want of space keeps the
// part, and the run after room was made continues it.
TEST_F(TerminalMode, ALackOfSpaceKeepsThePartForARunWithMoreRoom) {
  const fs::path small = smallFileSystem("8m");
  if (small.empty()) GTEST_SKIP() << "cannot mount an 8 MiB tmpfs here (needs root in the initial namespace)";
  publish("1.0.0", "", 2 << 20);
  const std::string target = (small / "client").string();
  const fs::path filler = small / "fuellung";

  // The disk fills up while the download is held back: a megabyte is left for it.
  holdDownloads = true;
  testing_support::RunResult first;
  std::thread firstRun([&] { first = run({"-cli", "-launch=false", "-install-dir", target}); });
  const bool underway = downloadUnderway(small);
  struct statvfs vs {};
  if (underway && ::statvfs(small.c_str(), &vs) == 0) {
    const std::uint64_t room = static_cast<std::uint64_t>(vs.f_bavail) * vs.f_frsize;
    EXPECT_FALSE(base::writeFile(filler, std::string(room - (1 << 20), 'x')));
  }
  holdDownloads = false;
  firstRun.join();
  ASSERT_TRUE(underway);
  EXPECT_EQ(first.exitStatus, 1);
  EXPECT_NE(first.err.find("No space left on device"), std::string::npos) << first.err;
  const auto parts = keptParts(small);
  ASSERT_EQ(parts.size(), 2u) << first.err;
  const auto kept = fs::file_size(parts[0]);
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, fs::file_size(tmp / "client-1.0.0.zip"));

  // Still no room for the rest: refused before anything is asked for, the part stays.
  fileRequests.clear();
  auto refused = run({"-cli", "-launch=false", "-install-dir", target});
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_TRUE(refused.err.starts_with("Fehler: Nicht genug Speicherplatz in " + small.string() + ": ")) << refused.err;
  EXPECT_EQ(fileRequests, std::vector<std::string>{});
  EXPECT_EQ(keptParts(small), parts);
  EXPECT_EQ(fs::file_size(parts[0]), kept);

  fs::remove(filler);
  auto resumed = run({"-cli", "-launch=false", "-install-dir", target});
  ASSERT_EQ(resumed.exitStatus, 0) << resumed.err;
  EXPECT_NE(
      resumed.out.find("Download wird fortgesetzt: " + base::formatBytes(static_cast<std::int64_t>(kept)) + " von "),
      std::string::npos)
      << resumed.out;
  EXPECT_EQ(fileRequests, std::vector<std::string>{"client-1.0.0.zip bytes=" + std::to_string(kept) + "-"});
  EXPECT_EQ(readAll(fs::path(target) / "data/version.txt"), "1.0.0");
  EXPECT_EQ(namesIn(small), (std::vector<std::string>{"client"}));
}

// A run killed after the last byte but before its check leaves a complete part: the
// next run checks it and asks nothing of the server for it.
TEST_F(TerminalMode, ACompleteKeptPartIsUsedWithoutAnotherRequest) {
  publish("1.0.0");
  dropAt = 600'000;
  ASSERT_NE(run({"-cli", "-launch=false", "-install-dir", installDir}).exitStatus, 0);
  const auto parts = keptParts(tmp / "spiele");
  ASSERT_EQ(parts.size(), 2u);
  {
    std::ofstream whole(parts[0], std::ios::binary | std::ios::trunc);
    whole << readAll(tmp / "client-1.0.0.zip");
  }

  fileRequests.clear();
  auto again = run({"-cli", "-launch=false", "-install-dir", installDir});
  ASSERT_EQ(again.exitStatus, 0) << again.err;
  EXPECT_EQ(fileRequests, std::vector<std::string>{});
  EXPECT_EQ(readAll(fs::path(installDir) / "data/version.txt"), "1.0.0");
  EXPECT_EQ(namesIn(tmp / "spiele"), (std::vector<std::string>{"client"}));
}

TEST_F(TerminalMode, SecondLauncherOnTheSameFolderIsRefusedAndChangesNothing) {
  publish("1.0.0");
  ASSERT_EQ(run({"-cli", "-launch=false", "-install-dir", installDir}).exitStatus, 0);
  publish("1.1.0");
  holdDownloads = true;
  testing_support::RunResult first;
  std::thread firstRun([&] { first = run({"-cli", "-launch=false", "-install-dir", installDir}); });
  const bool underway = downloadUnderway(tmp / "spiele");
  const auto during = namesIn(tmp / "spiele");

  // The same folder spelled through a link is the same installation.
  fs::create_symlink(installDir, tmp / "verknuepft");
  auto second = run({"-cli", "-launch=false", "-install-dir", (tmp / "verknuepft").string()});
  const auto after = namesIn(tmp / "spiele");
  holdDownloads = false;
  firstRun.join();
  ASSERT_TRUE(underway);
  EXPECT_EQ(second.exitStatus, 1);
  EXPECT_EQ(second.err, "Fehler: Es läuft bereits eine Installation im Ordner " + (tmp / "spiele").string() + "\n");
  EXPECT_EQ(after, during) << "the second launcher created or removed nothing";
  ASSERT_EQ(first.exitStatus, 0) << first.err;
  EXPECT_EQ(readAll(fs::path(installDir) / "data/version.txt"), "1.1.0");
  EXPECT_EQ(namesIn(tmp / "spiele"), (std::vector<std::string>{"client"}));
}

TEST_F(TerminalMode, ArchiveLargerThanTheFreeSpaceIsRefusedBeforeTheDownload) {
  const fs::path small = smallFileSystem("4m");
  if (small.empty()) GTEST_SKIP() << "cannot mount a 4 MiB tmpfs here (needs root in the initial namespace)";
  publish("1.0.0", "", 5 << 20);  // five megabytes of noise do not compress
  const std::string target = (small / "client").string();
  auto r = run({"-cli", "-launch=false", "-install-dir", target});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_TRUE(
      r.err.starts_with("Fehler: Nicht genug Speicherplatz in " + small.string() + ": benötigt 5 MB, frei 4 MB"))
      << r.err;
  EXPECT_EQ(afterBanner(r.out).find("Client 1.0.0"), std::string::npos) << "no download started";
  EXPECT_EQ(namesIn(small), (std::vector<std::string>{}));
}

}  // namespace

namespace {

TEST_F(TerminalMode, DeltaUpdateReusesInstalledFilesAndFetchesOnlyChangedOnesByRange) {
  withIndex = true;
  publish("1.0.0");
  auto first = run({"-cli", "-launch=false", "-install-dir", installDir});
  ASSERT_EQ(first.exitStatus, 0) << first.err;
  EXPECT_EQ(first.out.find("Ganzes Archiv"), std::string::npos) << first.out;
  publish("1.1.0");
  const std::string reference = (tmp / "neu" / "client").string();
  ASSERT_EQ(run({"-cli", "-launch=false", "-install-dir", reference}).exitStatus, 0);
  {
    std::lock_guard lock(mu);
    fileRequests.clear();
  }

  auto update = run({"-cli", "-launch=false", "-install-dir", installDir});
  ASSERT_EQ(update.exitStatus, 0) << update.err;
  const std::string body = afterBanner(update.out);
  // Only data/version.txt differs; the megabyte of noise and the game program stay.
  // In the progress display's decimal units, as every size the terminal prints.
  EXPECT_TRUE(std::regex_search(
      body, std::regex("Client-Update: 1\\.0\\.0 -> 1\\.1\\.0\nDelta-Update: 1 von 3 Dateien geändert, es werden "
                       "[0-9]+ B statt 1 MB geladen\\.\n")))
      << body;
  EXPECT_TRUE(body.ends_with("Neuer Client wird eingesetzt ...\nClient wurde aktualisiert.\n")) << body;
  EXPECT_EQ(contentOf(installDir), contentOf(reference));
  EXPECT_EQ(namesIn(tmp / "spiele"), (std::vector<std::string>{"client"}));
  std::lock_guard lock(mu);
  ASSERT_EQ(fileRequests.size(), 2u) << testing::PrintToString(fileRequests);
  EXPECT_EQ(fileRequests[0], "client-1.1.0.zip.index.json -");
  EXPECT_TRUE(fileRequests[1].starts_with("client-1.1.0.zip bytes=")) << fileRequests[1];
}

TEST_F(TerminalMode, ServerWithoutRangesHasItsWholeAnswerKeptAsTheDownload) {
  withIndex = true;
  publish("1.0.0");
  ASSERT_EQ(run({"-cli", "-launch=false", "-install-dir", installDir}).exitStatus, 0);
  publish("1.1.0");
  ignoreRanges = true;
  {
    std::lock_guard lock(mu);
    fileRequests.clear();
  }
  auto update = run({"-cli", "-launch=false", "-install-dir", installDir});
  ASSERT_EQ(update.exitStatus, 0) << update.err;
  const std::string body = afterBanner(update.out);
  EXPECT_NE(body.find("Ganzes Archiv wird geladen: der Server liefert keine Teilbereiche"), std::string::npos) << body;
  EXPECT_TRUE(body.ends_with("Client wird entpackt ...\nClient wurde aktualisiert.\n")) << body;
  EXPECT_EQ(readAll(fs::path(installDir) / "data/version.txt"), "1.1.0");
  EXPECT_EQ(leftoverArchives(), std::vector<std::string>{});
  std::lock_guard lock(mu);
  // The index, then the archive once: its whole answer to a range is not asked for again.
  ASSERT_EQ(fileRequests.size(), 2u) << testing::PrintToString(fileRequests);
  EXPECT_TRUE(fileRequests[1].starts_with("client-1.1.0.zip bytes=")) << fileRequests[1];
}

// The archive's byte range of each entry, by path, from the index published beside it.
std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> entrySpans(const std::string& indexText) {
  auto index = update::parseFileIndex(indexText);
  EXPECT_TRUE(index.has_value());
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> spans;
  if (!index) return spans;
  for (const auto& e : index->entries) {
    if (e.kind == update::IndexEntryKind::file) spans[e.path] = {e.dataOffset, e.dataOffset + e.compressedSize};
  }
  return spans;
}

// "first-last" of a "bytes=first-last" header, as a half-open span.
std::pair<std::uint64_t, std::uint64_t> rangeOf(std::string_view header) {
  header.remove_prefix(header.find('=') + 1);
  const auto dash = header.find('-');
  return {std::stoull(std::string(header.substr(0, dash))), std::stoull(std::string(header.substr(dash + 1))) + 1};
}

TEST_F(TerminalMode, RepairFetchesOnlyTheMissingAndTheChangedFiles) {
  withIndex = true;
  publish("1.0.0");
  ASSERT_EQ(run({"-cli", "-launch=false", "-install-dir", installDir}).exitStatus, 0);
  const auto sound = contentOf(installDir);
  // One file gone, one changed without changing its size; the megabyte of noise stays.
  fs::remove(fs::path(installDir) / "data/version.txt");
  {
    const fs::path program = fs::path(installDir) / "bin/orvane";
    std::string text = readAll(program);
    text.back() = text.back() == 'x' ? 'y' : 'x';
    std::ofstream(program, std::ios::binary | std::ios::trunc) << text;
  }
  std::string indexText;
  {
    std::lock_guard lock(mu);
    fileRequests.clear();
    indexText = files["client-1.0.0.zip.index.json"];
  }

  auto repair = run({"-cli", "-repair", "-install-dir", installDir});
  ASSERT_EQ(repair.exitStatus, 0) << repair.err;
  const std::string body = afterBanner(repair.out);
  EXPECT_NE(body.find("\nReparatur: Client 1.0.0 wird geprüft ...\nDateien prüfen: "), std::string::npos) << body;
  EXPECT_NE(body.find("Reparatur: 2 von 3 Dateien fehlen oder sind beschädigt, es werden "), std::string::npos) << body;
  EXPECT_TRUE(body.ends_with("Neuer Client wird eingesetzt ...\nClient wurde repariert.\n")) << body;
  EXPECT_EQ(contentOf(installDir), sound);
  EXPECT_EQ(namesIn(tmp / "spiele"), (std::vector<std::string>{"client"}));
  EXPECT_FALSE(fs::exists(record())) << "a repair does not start the game";

  const auto spans = entrySpans(indexText);
  std::lock_guard lock(mu);
  ASSERT_GE(fileRequests.size(), 2u) << testing::PrintToString(fileRequests);
  EXPECT_EQ(fileRequests[0], "client-1.0.0.zip.index.json -");
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (std::size_t i = 1; i < fileRequests.size(); ++i) {
    ASSERT_TRUE(fileRequests[i].starts_with("client-1.0.0.zip bytes=")) << fileRequests[i];
    ranges.push_back(rangeOf(fileRequests[i]));
    // Never a byte of the intact noise.
    const auto noise = spans.at("data/assets.bin");
    EXPECT_TRUE(ranges.back().second <= noise.first || ranges.back().first >= noise.second) << fileRequests[i];
  }
  for (const char* damaged : {"bin/orvane", "data/version.txt"}) {
    const auto span = spans.at(damaged);
    EXPECT_TRUE(
        std::ranges::any_of(ranges, [&](const auto& r) { return r.first <= span.first && span.second <= r.second; }))
        << damaged << " not fetched";
  }
}

TEST_F(TerminalMode, RepairOfAnIntactClientFetchesNothingAndLeavesTheFolderAsItIs) {
  withIndex = true;
  publish("1.0.0");
  ASSERT_EQ(run({"-cli", "-launch=false", "-install-dir", installDir}).exitStatus, 0);
  // What the player added is no part of the client and stays.
  fs::create_directories(fs::path(installDir) / "saves");
  std::ofstream(fs::path(installDir) / "saves/flug.sav") << "Spielstand";
  const auto before = contentOf(installDir);
  struct stat folder {};
  ASSERT_EQ(::stat(installDir.c_str(), &folder), 0);
  {
    std::lock_guard lock(mu);
    fileRequests.clear();
  }

  auto repair = run({"-repair", "-install-dir", installDir});
  ASSERT_EQ(repair.exitStatus, 0) << repair.err;
  const std::string body = afterBanner(repair.out);
  EXPECT_NE(body.find("\nReparatur: Client 1.0.0 wird geprüft ...\nDateien prüfen: "), std::string::npos) << body;
  EXPECT_TRUE(body.ends_with("\nAlle 3 Dateien sind intakt, es wurde nichts geladen.\n")) << body;
  struct stat after {};
  ASSERT_EQ(::stat(installDir.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, folder.st_ino) << "the folder was swapped";
  EXPECT_EQ(contentOf(installDir), before);
  EXPECT_EQ(namesIn(tmp / "spiele"), (std::vector<std::string>{"client"}));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(fileRequests, (std::vector<std::string>{"client-1.0.0.zip.index.json -"}));
  }

  // A client an older launcher installed has no record: it stays in place and gets one.
  const fs::path record = fs::path(installDir) / ".orvn-index.json";
  fs::remove(record);
  ASSERT_EQ(run({"-repair", "-install-dir", installDir}).exitStatus, 0);
  ASSERT_EQ(::stat(installDir.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, folder.st_ino) << "the folder was swapped";
  EXPECT_EQ(contentOf(installDir), before);
  auto verify = run({"-verify", "-install-dir", installDir});
  EXPECT_EQ(verify.exitStatus, 0) << verify.err;
}

// However a repair of the installed version ends, what the player added is there
// afterwards as it was, and nothing outside the folder is touched.
TEST_F(TerminalMode, RepairKeepsThePlayersFilesHoweverItEnds) {
  withIndex = true;
  publish("1.0.0");
  const auto remove = [](std::vector<std::string> paths) {
    return [paths](const fs::path& dir) {
      for (const auto& p : paths) fs::remove(dir / p);
    };
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    bool ignoreRanges;
    const char* says;
  } cases[] = {
      {"by ranges", remove({"data/version.txt"}), false, "Reparatur: 1 von 3 Dateien fehlt oder ist beschädigt"},
      {"by ranges, no record yet", remove({".orvn-index.json", "data/version.txt"}), false,
       "Reparatur: 1 von 3 Dateien fehlt oder ist beschädigt"},
      {"whole archive, most of it damaged", remove({"data/assets.bin"}), false,
       "Ganzes Archiv wird geladen: mehr als die Hälfte des Archivs ist geändert.\nClient 1.0.0: "},
      {"whole archive, server without ranges", remove({"data/version.txt"}), true,
       "Ganzes Archiv wird geladen: der Server liefert keine Teilbereiche.\n"},
      {"intact", remove({}), false, "Alle 3 Dateien sind intakt, es wurde nichts geladen.\n"},
  };
  const fs::path outside = tmp / "draussen";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp / "spiele");
    ASSERT_EQ(run({"-cli", "-launch=false", "-install-dir", installDir}).exitStatus, 0);
    addPlayersFiles(installDir, outside);
    const auto repaired = contentOf(installDir);
    c.damage(installDir);

    ignoreRanges = c.ignoreRanges;
    auto repair = run({"-cli", "-repair", "-install-dir", installDir});
    ignoreRanges = false;
    ASSERT_EQ(repair.exitStatus, 0) << repair.err;
    EXPECT_NE(repair.out.find(c.says), std::string::npos) << repair.out;
    EXPECT_EQ(contentOf(installDir), repaired);
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_EQ(namesIn(tmp / "spiele"), (std::vector<std::string>{"client"}));
  }
}

// A repair never changes the version: where the installed one is not published with a
// file index, it says so and leaves the client as it is, damage and all.
TEST_F(TerminalMode, RepairOfAVersionNotPublishedWithAnIndexLeavesTheClientAlone) {
  struct Case {
    std::string installed, published;
    bool index;
    std::string says;
  } cases[] = {
      {"2.0.0", "1.0.0", true,
       "Reparatur nicht möglich: Client 2.0.0 wird nicht mehr angeboten (veröffentlicht ist 1.0.0). Aktualisieren Sie "
       "den Client stattdessen."},
      {"1.0.0", "1.1.0", true,
       "Reparatur nicht möglich: Client 1.0.0 wird nicht mehr angeboten (veröffentlicht ist 1.1.0). Aktualisieren Sie "
       "den Client stattdessen."},
      {"1.0.0", "1.0.0", false,
       "Reparatur nicht möglich: Für Client 1.0.0 ist kein Dateiindex veröffentlicht, gegen den sich die "
       "installierten Dateien prüfen ließen."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.installed + " installed, " + c.published + " published");
    fs::remove_all(tmp / "spiele");
    withIndex = true;
    publish(c.installed);
    ASSERT_EQ(run({"-cli", "-launch=false", "-install-dir", installDir}).exitStatus, 0);
    fs::remove(fs::path(installDir) / "data/assets.bin");
    const auto before = contentOf(installDir);
    withIndex = c.index;
    publish(c.published);
    {
      std::lock_guard lock(mu);
      fileRequests.clear();
    }

    auto repair = run({"-cli", "-repair", "-install-dir", installDir});
    EXPECT_EQ(repair.exitStatus, 1);
    EXPECT_EQ(repair.err, "Fehler: " + c.says + "\n");
    EXPECT_EQ(afterBanner(repair.out), "Client-Ordner: " + installDir + "\n\n");
    EXPECT_EQ(contentOf(installDir), before);
    EXPECT_EQ(namesIn(tmp / "spiele"), (std::vector<std::string>{"client"}));
    std::lock_guard lock(mu);
    EXPECT_EQ(fileRequests, std::vector<std::string>{});
  }
}

TEST_F(TerminalMode, RepairWithNothingInstalledIsRefusedWithoutAskingTheServer) {
  publish("1.0.0");
  auto repair = run({"-cli", "-repair", "-install-dir", installDir});
  EXPECT_EQ(repair.exitStatus, 1);
  EXPECT_EQ(repair.err,
            "Fehler: Es ist kein Client installiert, daher gibt es nichts zu reparieren. Bitte zuerst installieren.\n");
  EXPECT_FALSE(fs::exists(installDir));
  std::lock_guard lock(mu);
  EXPECT_EQ(fileRequests, std::vector<std::string>{});
  EXPECT_EQ(manifestRequests, 0);
}

// The calls at which a client update can be cut short: every rename and flush (the early
// writeback of unpacked files included), and every creation, removal, link and lock of a
// file or folder on the way.
constexpr const char* kKillCalls[] = {"rename", "renameat", "renameat2", "fsync", "fdatasync",
                                      "syncfs", "unlink",   "unlinkat",  "rmdir", "sync_file_range",
                                      "mkdir",  "mkdirat",  "flock",     "linkat"};

// A real update is stopped with SIGKILL by strace exactly at the Nth of each of those calls
// (counted per thread, so the first thread to reach its Nth dies with the process). The
// next run, which cannot reach the server and so only sweeps, must find the complete old or
// the complete new client, compared by content, and nothing else beside it.
void TerminalMode::killAtEveryPoint(bool repair) {
  if (!testing_support::haveStrace()) GTEST_SKIP() << "strace is not installed (scripts/setup installs it)";
  const fs::path games = tmp / "spiele";
  std::map<std::string, std::string> newTree, oldTree;
  const auto current = [&] {
    std::lock_guard lock(mu);
    return manifest;
  };
  std::string goodManifest;
  const fs::path outside = tmp / "draussen";
  if (repair) {
    publish("1.0.0");
    ASSERT_EQ(run({"-cli", "-launch=false", "-install-dir", installDir}).exitStatus, 0);
    // The player's files are part of both: neither tree may come without them.
    addPlayersFiles(installDir, outside);
    newTree = contentOf(installDir);
    fs::remove(fs::path(installDir) / "data/version.txt");
    std::ofstream(fs::path(installDir) / "bin/orvane", std::ios::binary | std::ios::trunc)
        << std::string(std::string_view(kGameScript).size(), '#');
    goodManifest = current();
  } else {
    // Published once: the installation record names the very archive, whose bytes a later
    // publication would change (the entries' times).
    publish("2.0.0");
    goodManifest = current();
    const std::string reference = (tmp / "neu" / "client").string();
    ASSERT_EQ(run({"-cli", "-launch=false", "-install-dir", reference}).exitStatus, 0);
    newTree = contentOf(reference);
    publish("1.0.0");
    ASSERT_EQ(run({"-cli", "-launch=false", "-install-dir", installDir}).exitStatus, 0);
  }
  oldTree = contentOf(installDir);
  const fs::path pristine = tmp / "unberuehrt";
  constexpr auto copyAsIs = fs::copy_options::recursive | fs::copy_options::copy_symlinks;
  fs::copy(games, pristine, copyAsIs);
  auto restore = [&] {
    fs::remove_all(games);
    fs::copy(pristine, games, copyAsIs);
  };
  auto launcher = [&](std::vector<std::string> prefix) {
    prefix.insert(prefix.end(), {ORVN_LAUNCHER_BIN, "-cli", "-launch=false", "-install-dir", installDir});
    if (repair) prefix.push_back("-repair");
    auto vars = env(server.url("/manifest.json"));
    // The leak checker cannot run under a tracer.
    vars["ASAN_OPTIONS"] = "detect_leaks=0";
    return testing_support::runProcess({.argv = prefix, .env = vars, .timeout = 120s});
  };

  // With the exchange, and on a file system that refuses it (every exchange fails with
  // EINVAL, as there), where the old client waits under ".previous" between two renames.
  for (const auto& mode : testing_support::swapModes()) {
    SCOPED_TRACE(mode.name);
    // How often each call happens in one whole update.
    restore();
    {
      std::lock_guard lock(mu);
      manifest = goodManifest;
    }
    const fs::path log = tmp / "strace.log";
    auto whole = launcher(testing_support::straceRecord(log, kKillCalls, mode.extra));
    ASSERT_EQ(whole.exitStatus, 0) << whole.err;
    ASSERT_EQ(contentOf(installDir), newTree);
    if (repair) {
      ASSERT_NE(whole.out.find("Reparatur: 2 von 3 Dateien fehlen"), std::string::npos) << whole.out;
    } else {
      ASSERT_EQ(whole.out.find("Delta-Update: ") != std::string::npos, withIndex) << whole.out;
    }
    auto counts = testing_support::straceCounts(log, kKillCalls);
    // Where every exchange fails anyway, stopping at one shows nothing new.
    if (!mode.extra.empty()) counts.erase("renameat2");

    int points = 0, killed = 0, sawOld = 0, sawNew = 0;
    for (const auto& [call, count] : counts) {
      for (int n = 1; n <= count; ++n) {
        SCOPED_TRACE(call + " #" + std::to_string(n));
        restore();
        {
          std::lock_guard lock(mu);
          manifest = goodManifest;
        }
        auto cut = launcher(testing_support::straceKillAt(call, n, mode.extra));
        ++points;
        if (cut.exitStatus != 0) ++killed;
        {
          std::lock_guard lock(mu);
          manifest = "kein Manifest";
        }
        auto next = launcher({});
        EXPECT_EQ(next.exitStatus, 1) << next.err;  // the manifest error; the sweep ran before it
        const auto now = contentOf(installDir);
        if (now == oldTree) {
          ++sawOld;
        } else if (now == newTree) {
          ++sawNew;
        } else {
          ADD_FAILURE() << "neither the old nor the new client; entries: " << now.size();
        }
        auto names = namesIn(games);
        // A kill while downloading keeps what arrived, with its record, for the next run.
        if (names.size() == 3 && names[0].starts_with(".orvn-client-part-") && names[1] == names[0] + ".json") {
          names.erase(names.begin(), names.begin() + 2);
        }
        EXPECT_EQ(names, (std::vector<std::string>{"client"}));
        if (repair) {
          EXPECT_TRUE(fs::is_empty(outside));
        }
      }
    }
    std::cout << mode.name << ": kill points " << points << ", killed " << killed << ", old client " << sawOld
              << ", new client " << sawNew << "\n";
    for (const auto& [call, count] : counts) std::cout << "  " << call << ": " << count << "\n";
    EXPECT_GT(counts["renameat2"] + counts["rename"], 0);
    EXPECT_GT(counts["syncfs"], 0);
    EXPECT_GT(sawOld, 0);
    EXPECT_GT(sawNew, 0);
  }

  // And the update then goes through.
  {
    std::lock_guard lock(mu);
    manifest = goodManifest;
  }
  ASSERT_EQ(launcher({}).exitStatus, 0);
  EXPECT_EQ(contentOf(installDir), newTree);
}

TEST_F(TerminalMode, KilledAtAnyRenameOrFlushTheNextRunFindsTheOldOrTheNewClient) {
  killAtEveryPoint();
}

// The same for an update built from the installed files and ranges of the archive.
TEST_F(TerminalMode, KilledAnywhereInADeltaUpdateTheNextRunFindsTheOldOrTheNewClient) {
  withIndex = true;
  killAtEveryPoint();
}

// And for a repair, which builds the same way from what is intact and ranges of the archive,
// and carries the player's files into the new tree.
TEST_F(TerminalMode, KilledAnywhereInARepairTheNextRunFindsTheDamagedOrTheRepairedClient) {
  withIndex = true;
  killAtEveryPoint(true);
}

}  // namespace

TEST_F(TerminalMode, WhatEveryAcceptedArchiveUnpacksToIsRecordedAndChecksIntact) {
  using testing_support::RawEntry;
  using testing_support::ZipBuilder;
  using testing_support::ZipBytes;
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> write;  // the archive, the game program included
    std::size_t files;                           // files the check finds
    std::map<std::string, std::string> landed;   // path below the install folder -> content
  };
  const auto withGame = [](ZipBuilder& zip) -> ZipBuilder& { return zip.file("bin/orvane", kGameScript, 0755); };
  const Case cases[] = {
      {"a name twice: the later entry wins",
       [&](const fs::path& zip) {
         ZipBuilder z(zip);
         withGame(z).file("data/dupA", "erste").file("data/dupB", "zweite", 0644, ZIP_CM_STORE).write();
         ZipBytes bytes(zip);
         bytes.replace("data/dupB", "data/dupA");
         bytes.save();
       },
       2,
       {{"data/dupA", "zweite"}}},
      {"names extraction cleans",
       [&](const fs::path& zip) {
         ZipBuilder z(zip);
         withGame(z).file("a/./b//c", "abc").file("x/../y", "y").write();
       },
       3,
       {{"a/b/c", "abc"}, {"y", "y"}}},
      {"folders no entry names, and an empty one",
       [&](const fs::path& zip) {
         ZipBuilder z(zip);
         withGame(z).file("tief/unten/datei", "t").folder("leer/").write();
       },
       2,
       {{"tief/unten/datei", "t"}}},
      {"a FIFO entry, written as a file",
       [&](const fs::path& zip) {
         ZipBuilder z(zip);
         withGame(z).entry("data/fifo", "inhalt", ZIP_OPSYS_UNIX, (S_IFIFO | 0644u) << 16).write();
       },
       2,
       {{"data/fifo", "inhalt"}}},
      {"stored entries only",
       [&](const fs::path& zip) {
         ZipBuilder(zip)
             .file("bin/orvane", kGameScript, 0755, ZIP_CM_STORE)
             .file("data/roh.bin", "roh", 0644, ZIP_CM_STORE)
             .write();
       },
       2,
       {{"data/roh.bin", "roh"}}},
      {"ZIP64 fields and a data descriptor",
       [&](const fs::path& zip) {
         ASSERT_FALSE(base::writeFile(zip, testing_support::rawZip({{"bin/orvane", kGameScript, RawEntry::zip64},
                                                                    {"data/gross", "64", RawEntry::zip64},
                                                                    {"data/spaet", "danach", RawEntry::descriptor}})));
       },
       3,
       {{"data/gross", "64"}, {"data/spaet", "danach"}}},
  };
  const std::string offline = "http://127.0.0.1:1/manifest.json";
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string version = "1.0." + std::to_string(++n);
    const fs::path zip = tmp / ("case-" + version + ".zip");
    c.write(zip);
    publishArchive(version, zip);
    const std::string dir = (tmp / "spiele" / ("fall-" + version)).string();
    auto install = run({"-cli", "-launch=false", "-install-dir", dir});
    ASSERT_EQ(install.exitStatus, 0) << install.err;
    for (const auto& [path, content] : c.landed) EXPECT_EQ(readAll(fs::path(dir) / path), content) << path;
    auto verify = run({"-cli", "-verify", "-install-dir", dir}, offline);
    EXPECT_EQ(verify.exitStatus, 0) << verify.err;
    const std::string count = std::to_string(c.files);
    EXPECT_NE(afterBanner(verify.out)
                  .find("Geprüfte Dateien: " + count + "\n  intakt:    " + count +
                        "\n  fehlend:   0\n  verändert: 0\nZusätzliche Dateien (nicht verändert): 0\n"),
              std::string::npos)
        << verify.out;
  }

  // The record carries the next delta update: what the later entry of the repeated name
  // wrote is reused, only the new file is fetched.
  withIndex = true;
  const fs::path next = tmp / "next.zip";
  {
    ZipBuilder z(next);
    withGame(z).file("data/dupA", "zweite", 0644, ZIP_CM_STORE).file("data/neu", "neu").write();
  }
  publishArchive("2.0.0", next);
  const std::string first = (tmp / "spiele" / "fall-1.0.1").string();
  auto delta = run({"-cli", "-launch=false", "-install-dir", first});
  ASSERT_EQ(delta.exitStatus, 0) << delta.err;
  EXPECT_NE(delta.out.find("Delta-Update: 1 von 3 Dateien geändert"), std::string::npos) << delta.out;
  EXPECT_EQ(run({"-cli", "-verify", "-install-dir", first}, offline).exitStatus, 0);
}

TEST_F(TerminalMode, FullInstallRecordsThePublishedIndex) {
  withIndex = true;
  publish("1.0.0");
  // A published index may say what unpacking would not (another mode of a folder here):
  // the record is that index as published, not one the launcher made.
  const std::string name = "client-1.0.0.zip.index.json";
  std::string published;
  {
    std::lock_guard lock(mu);
    auto index = update::parseFileIndex(files[name]);
    ASSERT_TRUE(index) << index.error().text();
    for (auto& e : index->entries) {
      if (e.path == "bin") e.mode = 0700;
    }
    published = update::formatFileIndex(*index);
    ASSERT_EQ(published.size(), files[name].size());
    const std::string before = sha256Hex(files[name]);
    manifest.replace(manifest.find(before), before.size(), sha256Hex(published));
    files[name] = published;
  }
  auto first = run({"-cli", "-launch=false", "-install-dir", installDir});
  ASSERT_EQ(first.exitStatus, 0) << first.err;
  EXPECT_EQ(readAll(fs::path(installDir) / ".orvn-index.json"), published);
  std::lock_guard lock(mu);
  EXPECT_EQ(fileRequests, (std::vector<std::string>{"client-1.0.0.zip -", name + " -"}));
}

TEST_F(TerminalMode, VerifyChecksFullAndDeltaInstallsWithoutNetwork) {
  // Nothing answers here: the check needs no server.
  const std::string offline = "http://127.0.0.1:1/manifest.json";
  auto none = run({"-cli", "-verify", "-install-dir", installDir}, offline);
  EXPECT_EQ(none.exitStatus, 1);
  EXPECT_NE(none.err.find("Fehler: kein installierter Client in "), std::string::npos) << none.err;

  // A full install without a published index records what it unpacked itself; a delta
  // update records the published index.
  auto expectIntact = [&] {
    auto intact = run({"-cli", "-verify", "-install-dir", installDir}, offline);
    ASSERT_EQ(intact.exitStatus, 0) << intact.err;
    const std::string body = afterBanner(intact.out);
    EXPECT_NE(body.find("Geprüfte Dateien: 3\n  intakt:    3\n  fehlend:   0\n  verändert: 0\n"
                        "Zusätzliche Dateien (nicht verändert): 0\nDie Installation ist vollständig.\n"),
              std::string::npos)
        << body;
  };
  publish("1.0.0");
  ASSERT_EQ(run({"-cli", "-launch=false", "-install-dir", installDir}).exitStatus, 0);
  expectIntact();
  withIndex = true;
  publish("1.1.0");
  auto delta = run({"-cli", "-launch=false", "-install-dir", installDir});
  ASSERT_EQ(delta.exitStatus, 0) << delta.err;
  ASSERT_NE(delta.out.find("Delta-Update: "), std::string::npos) << delta.out;
  expectIntact();

  const fs::path dir = installDir;
  fs::remove(dir / "data/version.txt");
  std::string assets = readAll(dir / "data/assets.bin");
  assets[assets.size() / 2] ^= 1;
  ASSERT_FALSE(base::writeFile(dir / "data/assets.bin", assets));
  ASSERT_FALSE(base::writeFile(dir / "spielstand.sav", "gespielt"));
  auto damaged = run({"-cli", "-verify", "-install-dir", installDir}, offline);
  EXPECT_EQ(damaged.exitStatus, 3) << damaged.err;
  const std::string body = afterBanner(damaged.out);
  EXPECT_NE(body.find("Geprüfte Dateien: 3\n  intakt:    1\n  fehlend:   1\n  verändert: 1\n"
                      "Zusätzliche Dateien (nicht verändert): 1\n"
                      "Fehlende Dateien:\n  data/version.txt\nVeränderte Dateien:\n  data/assets.bin\n"
                      "Die Installation ist beschädigt.\n"
                      "Reparieren lässt sie sich mit: orvn-launcher -cli -repair -install-dir " +
                      installDir + "\n"),
            std::string::npos)
      << body;
  EXPECT_EQ(readAll(dir / "spielstand.sav"), "gespielt");
  EXPECT_FALSE(fs::exists(dir / "data/version.txt")) << "the check repairs nothing";

  // A folder the settings name needs no option in the suggested repair either.
  const fs::path settings = tmp / "config" / "orvane" / "orvn-launcher.json";
  fs::create_directories(settings.parent_path());
  { std::ofstream(settings) << "{\"install_dir\": \"" + installDir + "\"}\n"; }
  auto saved = run({"-cli", "-verify"}, offline);
  EXPECT_EQ(saved.exitStatus, 3) << saved.err;
  EXPECT_TRUE(
      saved.out.ends_with("Die Installation ist beschädigt.\n"
                          "Reparieren lässt sie sich mit: orvn-launcher -cli -repair\n"))
      << saved.out;

  fs::remove(dir / ".orvn-index.json");
  auto unrecorded = run({"-cli", "-verify", "-install-dir", installDir}, offline);
  EXPECT_EQ(unrecorded.exitStatus, 1);
  EXPECT_NE(unrecorded.err.find("Fehler: keine Dateiliste der Installation in "), std::string::npos) << unrecorded.err;
}
