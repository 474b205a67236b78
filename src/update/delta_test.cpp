#include "update/delta.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "base/files.h"
#include "support/error_matchers.h"
#include "support/loopback_server.h"
#include "support/raw_socket.h"
#include "support/sha256_hex.h"
#include "support/temp_dir.h"
#include "support/wait_state.h"
#include "support/zip_builder.h"
#include "update/file_index.h"
#include "update/install.h"

namespace update {
namespace {

using namespace std::chrono_literals;
using testing_support::sha256Hex;
using testing_support::TempDir;
using testing_support::ZipBuilder;

// Bytes that do not compress, so that an entry's share of the archive is its size.
std::string noise(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

std::string readAll(const fs::path& path) {
  auto text = base::readFile(path, 1 << 30);
  EXPECT_TRUE(text.has_value()) << path;
  return text ? *text : std::string();
}

// Every entry below `root`: folders as "dir", files as their mode and content digest.
std::map<std::string, std::string> treeOf(const fs::path& root) {
  std::map<std::string, std::string> tree;
  for (const auto& it : fs::recursive_directory_iterator(root)) {
    struct stat st;
    EXPECT_EQ(::lstat(it.path().c_str(), &st), 0);
    const std::string rel = it.path().lexically_relative(root).generic_string();
    tree[rel] = S_ISDIR(st.st_mode) ? fmt::format("dir {:o}", st.st_mode & 07777)
                                    : fmt::format("{:o} {}", st.st_mode & 07777, sha256Hex(readAll(it.path())));
  }
  return tree;
}

std::vector<std::string> stagingLeftovers(const fs::path& parent) {
  std::vector<std::string> found;
  for (const auto& it : fs::directory_iterator(parent)) {
    if (it.path().filename().string().starts_with(kStagingPrefix)) found.push_back(it.path().filename());
  }
  return found;
}

// A static file server on loopback that answers single byte ranges of the archive, with
// knobs for the ways servers and networks go wrong. One thread per connection,
// connections kept alive as HTTP/1.1 clients expect.
class ArchiveServer {
 public:
  struct Knobs {
    bool ignoreRanges = false;    // 200 with the whole archive
    bool answer416 = false;       // every range refused
    bool wrongTotal = false;      // Content-Range names another archive size
    bool etagChanges = false;     // a new entity tag after the first range, If-Range ignored
    std::uint64_t corruptAt = 0;  // a byte of the archive flipped in ranges that hold it ...
    int corruptTimes = 0;         // ... this many times
    bool holdRanges = false;      // range requests wait for the server's end
    bool indexMissing = false;    // the index answers 404
    bool shiftRange = false;      // each range one byte later than asked
    std::string encoding;         // a Content-Encoding for ranges
    int cutTimes = 0;             // range answers cut off halfway, this many times
    int dropTimes = 0;            // range requests met by a closed connection, no answer at all
    // Range bodies sent trickleBytes at a time, with a pause after each piece.
    std::size_t trickleBytes = 0;
    std::chrono::milliseconds tricklePause{0};
  };

  ArchiveServer(std::string archive, std::string index) : archive_(std::move(archive)), index_(std::move(index)) {
    listen_ = testing_support::listenOnLoopback(port_, 16);
    EXPECT_GE(listen_, 0);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~ArchiveServer() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    }
    released_.notify_all();
    ::shutdown(listen_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : threads_) t.join();
    for (int fd : connections_) ::close(fd);
    ::close(listen_);
  }
  ArchiveServer(const ArchiveServer&) = delete;
  ArchiveServer& operator=(const ArchiveServer&) = delete;

  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  Knobs knobs;  // set before the first request

  int archiveRequests() const { return archiveRequests_.load(); }
  int rangeRequests() const { return rangeRequests_.load(); }
  std::vector<std::string> ranges() {
    std::lock_guard lock(mu_);
    return ranges_;
  }

 private:
  void acceptLoop() {
    for (;;) {
      int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::lock_guard lock(mu_);
      if (closing_) {
        ::close(c);
        return;
      }
      connections_.push_back(c);
      threads_.emplace_back([this, c] { serve(c); });
    }
  }

  void serve(int fd) {
    std::string pending;
    char buf[4096];
    for (;;) {
      std::size_t end;
      while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        pending.append(buf, static_cast<std::size_t>(n));
      }
      std::string head = pending.substr(0, end);
      pending.erase(0, end + 4);
      if (!answer(fd, head)) return;
    }
  }

  static std::string header(std::string_view head, std::string_view name) {
    for (std::size_t pos = head.find("\r\n"); pos != std::string_view::npos;) {
      std::size_t next = head.find("\r\n", pos + 2);
      std::string_view line = head.substr(pos + 2, next == std::string_view::npos ? next : next - pos - 2);
      auto colon = line.find(':');
      if (colon != std::string_view::npos && colon == name.size() &&
          std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) { return a == (b | 0x20); })) {
        auto value = line.substr(colon + 1);
        while (value.starts_with(' ')) value.remove_prefix(1);
        return std::string(value);
      }
      pos = next;
    }
    return {};
  }

  static std::string headOf(std::string_view status, std::size_t length, const std::vector<std::string>& headers) {
    std::string out = fmt::format("HTTP/1.1 {}\r\nContent-Length: {}\r\n", status, length);
    for (const auto& h : headers) out += h + "\r\n";
    return out + "\r\n";
  }

  static bool sendAll(int fd, std::string_view out) {
    return ::send(fd, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size());
  }

  bool send(int fd, std::string_view status, const std::vector<std::string>& headers, std::string_view body) {
    return sendAll(fd, headOf(status, body.size(), headers) + std::string(body));
  }

  // The body a few bytes at a time, until it is out, the client goes or the server ends.
  bool trickle(int fd, const std::vector<std::string>& headers, std::string_view body) {
    if (!sendAll(fd, headOf("206 Partial Content", body.size(), headers))) return false;
    for (std::size_t at = 0; at < body.size(); at += knobs.trickleBytes) {
      if (!sendAll(fd, body.substr(at, knobs.trickleBytes))) return false;
      std::unique_lock lock(mu_);
      if (released_.wait_for(lock, knobs.tricklePause, [&] { return closing_; })) return false;
    }
    return true;
  }

  bool answer(int fd, const std::string& head) {
    const std::string path = head.substr(4, head.find(' ', 4) - 4);
    if (path == "/client.zip.index.json") {
      if (knobs.indexMissing) return send(fd, "404 Not Found", {}, "nicht da");
      return send(fd, "200 OK", {}, index_);
    }
    if (path != "/client.zip") return send(fd, "404 Not Found", {}, "");
    ++archiveRequests_;
    const std::string range = header(head, "range");
    if (range.empty() || knobs.ignoreRanges) return send(fd, "200 OK", {"ETag: \"v1\""}, archive_);
    ++rangeRequests_;
    std::uint64_t first = 0, last = 0;
    if (std::sscanf(range.c_str(), "bytes=%lu-%lu", &first, &last) != 2 || range.find(',') != std::string::npos ||
        last < first || last >= archive_.size() || knobs.answer416) {
      return send(fd, "416 Range Not Satisfiable", {fmt::format("Content-Range: bytes */{}", archive_.size())}, "");
    }
    if (knobs.shiftRange && last + 1 < archive_.size()) ++first, ++last;
    std::string etag = "\"v1\"";
    bool corrupt = false;
    bool cut = false;
    {
      std::unique_lock lock(mu_);
      ranges_.push_back(fmt::format("{}-{} if-range={}", first, last, header(head, "if-range")));
      if (knobs.etagChanges && ranges_.size() > 1) etag = "\"v2\"";
      if (knobs.corruptTimes > 0 && knobs.corruptAt >= first && knobs.corruptAt <= last) {
        --knobs.corruptTimes;
        corrupt = true;
      }
      if (knobs.dropTimes > 0) {
        --knobs.dropTimes;
        ::shutdown(fd, SHUT_RDWR);
        return false;
      }
      if (knobs.cutTimes > 0) {
        --knobs.cutTimes;
        cut = true;
      }
      if (knobs.holdRanges) {
        released_.wait(lock, [&] { return closing_; });
        return false;
      }
    }
    std::string body = archive_.substr(first, last - first + 1);
    if (corrupt) body[knobs.corruptAt - first] ^= 0x5a;
    const std::uint64_t total = archive_.size() + (knobs.wrongTotal ? 1 : 0);
    std::vector<std::string> headers{fmt::format("Content-Range: bytes {}-{}/{}", first, last, total), "ETag: " + etag};
    if (!knobs.encoding.empty()) headers.push_back("Content-Encoding: " + knobs.encoding);
    if (cut) {
      // The head promises the whole range; half of it comes, then the connection ends.
      (void)sendAll(fd, headOf("206 Partial Content", body.size(), headers) + body.substr(0, body.size() / 2));
      ::shutdown(fd, SHUT_RDWR);
      return false;
    }
    if (knobs.trickleBytes > 0) return trickle(fd, headers, body);
    return send(fd, "206 Partial Content", headers, body);
  }

  const std::string archive_;
  const std::string index_;
  int listen_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::atomic<int> archiveRequests_{0};
  std::atomic<int> rangeRequests_{0};

  std::mutex mu_;
  std::condition_variable released_;
  bool closing_ = false;
  std::vector<int> connections_;
  std::vector<std::thread> threads_;
  std::vector<std::string> ranges_;
};

struct File {
  std::string path;
  std::string content;
  std::uint32_t mode = 0644;
};

class DeltaTest : public testing::Test {
 protected:
  DeltaTest() : installDir_(tmp_.path() / "games" / "client") {}

  // The installed client: these files and the markers a full install leaves.
  void install(const std::vector<File>& files) {
    fs::create_directories(installDir_);
    for (const auto& f : files) {
      fs::create_directories((installDir_ / f.path).parent_path());
      ASSERT_FALSE(base::writeFile(installDir_ / f.path, f.content, 0600));
      ASSERT_EQ(::chmod((installDir_ / f.path).c_str(), f.mode), 0);
    }
    ASSERT_FALSE(base::writeFile(installDir_ / kVersionMarker, "1.0.0\n"));
    ASSERT_FALSE(base::writeFile(installDir_ / kExecutableMarker, "bin/game"));
  }

  // Publishes the new release: its archive, with folder entries where given, and the
  // index beside it, served from a fresh server.
  void publish(const std::vector<File>& files, const std::vector<std::string>& folders = {}) {
    archivePath_ = tmp_.path() / "client.zip";
    ZipBuilder zip(archivePath_);
    for (const auto& folder : folders) zip.folder(folder);
    for (const auto& f : files) zip.file(f.path, f.content, f.mode);
    zip.write();
    auto index = BuildFileIndex(archivePath_);
    ASSERT_TRUE(index.has_value()) << index.error().text();
    index_ = *index;
    indexText_ = formatFileIndex(*index);
    archive_ = readAll(archivePath_);
    server_.emplace(archive_, indexText_);
    artifact_ = Artifact{.URL = server_->url("/client.zip"),
                         .SHA256 = sha256Hex(archive_),
                         .Size = static_cast<std::int64_t>(archive_.size()),
                         .Executable = "bin/game",
                         .Format = "zip",
                         .Index = ArtifactIndex{server_->url("/client.zip.index.json"), sha256Hex(indexText_),
                                                static_cast<std::int64_t>(indexText_.size())}};
  }

  // The data offset of `path` in the published archive.
  std::uint64_t dataOffsetOf(std::string_view path) const {
    for (const auto& e : index_.entries) {
      if (e.path == path) return e.dataOffset;
    }
    ADD_FAILURE() << "no entry " << path;
    return 0;
  }

  base::Result<DeltaResult> update(const base::Context& ctx = base::Context::background()) {
    auto file = base::createUniqueFile(installDir_.parent_path(), ".orvn-client-", ".zip", 0600);
    EXPECT_TRUE(file.has_value());
    archiveFile_ = std::move(*file);
    DeltaRequest request{.artifact = artifact_,
                         .installDir = installDir_,
                         .version = version_,
                         .executable = "bin/game",
                         .archiveFd = archiveFile_.fd.get(),
                         .archivePath = archiveFile_.path,
                         .events =
                             [this](const UpdateEvent& e) {
                               switch (e.kind) {
                                 case UpdateEventKind::fetching:
                                   lastProgress_ = {e.done, e.total};
                                   break;
                                 case UpdateEventKind::checking:
                                   checks_.emplace_back(e.done, e.total);
                                   if (onCheck_) onCheck_();
                                   break;
                                 case UpdateEventKind::planned:
                                   summaries_.push_back(e.summary);
                                   break;
                                 case UpdateEventKind::wholeArchive:
                                   midFetch_.push_back(e.fallback.why);
                                   break;
                                 default:
                                   break;
                               }
                             },
                         .rangeDeadlineBase = rangeDeadlineBase_,
                         .rangeFloorRate = rangeFloorRate_,
                         .retryBudget = retryBudget_};
    HttpClient& http = *client_;
    return UpdateFromIndex(ctx, http, request);
  }

  // What a full install from the same archive stages.
  std::map<std::string, std::string> fullInstallTree() {
    const fs::path ref = tmp_.path() / "reference" / "client";
    fs::create_directories(ref.parent_path());
    auto staging = BuildClientFromArchive(base::Context::background(), archivePath_, ref, "2.0.0", "bin/game");
    EXPECT_TRUE(staging.has_value()) << staging.error().text();
    return staging ? treeOf(staging->path()) : std::map<std::string, std::string>();
  }

  TempDir tmp_;
  fs::path installDir_;
  fs::path archivePath_;
  std::string archive_;
  FileIndex index_;
  std::string indexText_;
  std::optional<ArchiveServer> server_;
  Artifact artifact_;
  std::shared_ptr<HttpClient> client_ = NewHttpClient(30s);
  base::UniqueFile archiveFile_;
  std::pair<std::int64_t, std::int64_t> lastProgress_{-1, -1};
  std::vector<DeltaSummary> summaries_;
  // Why the whole archive came in the middle of the fetch, as the events said it.
  std::vector<Fallback> midFetch_;
  std::string version_ = "2.0.0";  // of the client built
  // Every report of the installed files' check, and what runs after each.
  std::vector<std::pair<std::int64_t, std::int64_t>> checks_;
  std::function<void()> onCheck_;
  std::chrono::milliseconds rangeDeadlineBase_ = kRangeDeadlineBase;
  std::uint64_t rangeFloorRate_ = kRangeFloorRate;
  std::chrono::milliseconds retryBudget_ = kStallTime;
};

const std::string kGame = noise(64 << 10, 1);
const std::string kKeep = noise(100 << 10, 2);
const std::string kOldData = noise(30 << 10, 3);
const std::string kNewData = noise(30 << 10, 4);
const std::string kMoved = noise(50 << 10, 5);
const std::string kTool = noise(8 << 10, 6);
const std::string kAdded = noise(20 << 10, 7);

TEST_F(DeltaTest, FetchesChangedFilesAndReusesTheRest) {
  install({{"bin/game", kGame, 0755},
           {"data/keep.bin", kKeep},
           {"data/change.bin", kOldData},
           {"old/moved.bin", kMoved},
           {"tool.sh", kTool},
           {"gone.txt", "weg"}});
  publish({{"bin/game", kGame, 0755},
           {"data/keep.bin", kKeep},
           {"data/change.bin", kNewData},
           {"data/added.bin", kAdded},
           {"new/moved.bin", kMoved},
           {"tool.sh", kTool, 0700},
           {"empty.txt", ""}},
          {"logs/"});
  const auto installedBefore = treeOf(installDir_);

  auto result = update();
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_FALSE(result->fallback.has_value());
  EXPECT_FALSE(result->archiveDownloaded);
  ASSERT_TRUE(result->staging.has_value());

  // Only the changed and the new file travel; both sit side by side in the archive.
  EXPECT_EQ(result->summary.files, 7u);
  EXPECT_EQ(result->summary.changedFiles, 2u);
  EXPECT_EQ(result->summary.archiveBytes, archive_.size());
  EXPECT_LT(result->summary.fetchBytes, (52u << 10));
  ASSERT_EQ(summaries_.size(), 1u);
  EXPECT_EQ(summaries_[0].fetchBytes, result->summary.fetchBytes);
  EXPECT_EQ(lastProgress_, std::make_pair(static_cast<std::int64_t>(result->summary.fetchBytes),
                                          static_cast<std::int64_t>(result->summary.fetchBytes)));

  // The same tree as a full install, the installation record among it: the index itself.
  EXPECT_EQ(treeOf(result->staging->path()), fullInstallTree());
  EXPECT_EQ(readAll(result->staging->path() / ".orvn-index.json"), indexText_);
  // The old installation is the way back until the swap: untouched, modes included.
  EXPECT_EQ(treeOf(installDir_), installedBefore);
}

TEST_F(DeltaTest, UnchangedClientFetchesNothing) {
  install({{"bin/game", kGame, 0755}, {"data/keep.bin", kKeep}});
  publish({{"bin/game", kGame, 0755}, {"data/keep.bin", kKeep}});

  auto result = update();
  ASSERT_TRUE(result.has_value()) << result.error().text();
  ASSERT_TRUE(result->staging.has_value()) << (result->fallback ? fallbackText(*result->fallback) : "");
  EXPECT_EQ(result->summary.fetchBytes, 0u);
  EXPECT_EQ(result->requests, 0u);
  EXPECT_EQ(server_->archiveRequests(), 0);
  EXPECT_EQ(treeOf(result->staging->path()), fullInstallTree());
}

// A repair builds the installed version again: only a client identical to the build
// counts as intact, and the check of its files shows how far it has come.
TEST_F(DeltaTest, TheCheckShowsProgressAndTellsAnIntactClient) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> spoil;
    std::string version = "1.0.0";
    bool intact = false;
  } cases[] = {
      {"as installed", [](const fs::path&) {}, "1.0.0", true},
      {"another version", [](const fs::path&) {}, "2.0.0"},
      {"the game no longer executable", [](const fs::path& dir) { ::chmod((dir / "bin/game").c_str(), 0644); }},
      {"a copy gone, its twin still there", [](const fs::path& dir) { fs::remove(dir / "data/twin.bin"); }},
      {"an empty folder gone", [](const fs::path& dir) { fs::remove(dir / "logs"); }},
      {"the executable marker changed",
       [](const fs::path& dir) { ASSERT_FALSE(base::writeFile(dir / kExecutableMarker, "bin/anders")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(installDir_);
    install({{"bin/game", kGame, 0755}, {"data/keep.bin", kKeep}, {"data/twin.bin", kKeep}});
    fs::create_directories(installDir_ / "logs");
    publish({{"bin/game", kGame, 0755}, {"data/keep.bin", kKeep}, {"data/twin.bin", kKeep}}, {"logs/"});
    c.spoil(installDir_);
    version_ = c.version;
    checks_.clear();

    auto result = update();
    ASSERT_TRUE(result.has_value()) << result.error().text();
    ASSERT_TRUE(result->staging.has_value()) << (result->fallback ? fallbackText(*result->fallback) : "");
    EXPECT_EQ(result->summary.fetchBytes, 0u);
    EXPECT_EQ(result->installedIntact, c.intact);
    ASSERT_FALSE(checks_.empty());
    const auto total = checks_.back().second;
    EXPECT_EQ(checks_.back().first, total);
    EXPECT_GE(total, static_cast<std::int64_t>(kGame.size() + kKeep.size()));
    for (std::size_t i = 1; i < checks_.size(); ++i) {
      EXPECT_LE(checks_[i - 1].first, checks_[i].first);
      EXPECT_LE(checks_[i].first, checks_[i].second);
    }
  }
}

TEST_F(DeltaTest, CancelWhileCheckingInstalledFilesLeavesNoStaging) {
  const std::string big = noise(4 << 20, 20);
  install({{"bin/game", kGame, 0755}, {"data/big.bin", big}});
  publish({{"bin/game", kGame, 0755}, {"data/big.bin", big}});
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  onCheck_ = [&, cancel = cancel] {
    if (checks_.back().first > 0) cancel();
  };
  auto result = update(ctx);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(base::isCancelled(result.error())) << result.error().text();
  // Stopped within the file it was reading, not after the whole client.
  EXPECT_LT(checks_.back().first, checks_.back().second);
  EXPECT_EQ(server_->archiveRequests(), 0);
  EXPECT_THAT(stagingLeftovers(installDir_.parent_path()), testing::IsEmpty());
}

TEST_F(DeltaTest, NeighbouringEntriesShareOneRange) {
  std::vector<File> before, after;
  for (unsigned i = 0; i < 8; ++i) {
    const std::string path = fmt::format("pack{}.bin", i);
    before.push_back({path, noise(100 << 10, 10 + i)});
    after.push_back({path, noise(100 << 10, (i == 1 || i == 2 || i == 5) ? 20 + i : 10 + i)});
  }
  before.push_back({"bin/game", kGame, 0755});
  after.push_back({"bin/game", kGame, 0755});
  install(before);
  publish(after);

  auto result = update();
  ASSERT_TRUE(result.has_value()) << result.error().text();
  ASSERT_TRUE(result->staging.has_value()) << (result->fallback ? fallbackText(*result->fallback) : "");
  // pack1 and pack2 are separated by one local header; pack5 lies 200 kB further on.
  EXPECT_EQ(result->requests, 2u);
  const auto ranges = server_->ranges();
  ASSERT_EQ(ranges.size(), 2u);
  // The second carries the validator the first answer gave.
  EXPECT_THAT(ranges[1], testing::EndsWith("if-range=\"v1\""));
  EXPECT_EQ(treeOf(result->staging->path()), fullInstallTree());
}

TEST_F(DeltaTest, RangesInFlightShareOneDownloadBudget) {
  std::vector<File> before, after;
  for (unsigned i = 0; i < 14; ++i) {
    const std::string path = fmt::format("pack{}.bin", i);
    before.push_back({path, noise(250'000, 40 + i)});
    after.push_back({path, noise(250'000, i % 2 == 0 && i < 12 ? 60 + i : 40 + i)});
  }
  before.push_back({"bin/game", kGame, 0755});
  after.push_back({"bin/game", kGame, 0755});
  install(before);
  publish(after);
  ClientSettings settings;
  settings.limiter = std::make_shared<RateLimiter>(500'000);
  client_ = HttpClient::create(settings);

  const auto start = std::chrono::steady_clock::now();
  auto result = update();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(result.has_value()) << result.error().text();
  ASSERT_TRUE(result->staging.has_value()) << (result->fallback ? fallbackText(*result->fallback) : "");
  // Six ranges of 250 kB, up to four at a time: together still 500 kB/s, three seconds
  // less what the bucket saves up; four budgets would have taken one.
  EXPECT_EQ(result->requests, 6u);
  EXPECT_GE(result->summary.fetchBytes, 1'500'000u);
  EXPECT_GE(seconds, 2.5);
  EXPECT_EQ(treeOf(result->staging->path()), fullInstallTree());
}

const std::string kBig = noise(300 << 10, 8);

// A release in which one file changes and one is added, installed from its predecessor.
class DeltaFaultTest : public DeltaTest {
 protected:
  void SetUp() override {
    install({{"bin/game", kGame, 0755}, {"data/keep.bin", kBig}, {"data/change.bin", kOldData}});
    publish({{"bin/game", kGame, 0755},
             {"data/keep.bin", kBig},
             {"data/added.bin", kAdded},
             {"data/change.bin", kNewData}});
  }
};

TEST_F(DeltaFaultTest, EachFallbackNamesItsReasonAndLeavesNothing) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    Fallback why;
    std::string text;  // the beginning of what the player reads
  };
  const Case cases[] = {
      {"no index", [this] { artifact_.Index.reset(); }, Fallback::noIndex, "kein Dateiindex veröffentlicht"},
      {"index missing", [this] { server_->knobs.indexMissing = true; }, Fallback::indexUnusable,
       "Dateiindex nicht abrufbar: HTTP 404 Not Found"},
      {"index digest", [this] { artifact_.Index->SHA256 = sha256Hex("anders"); }, Fallback::indexUnusable,
       "Dateiindex ungültig: SHA-256-Prüfsumme stimmt nicht"},
      {"index not for this archive", [this] { artifact_.SHA256 = sha256Hex("anders"); }, Fallback::indexUnusable,
       "Dateiindex passt nicht zum Archiv"},
      {"index invalid",
       [this] {
         server_.emplace(archive_, "{\"format\": 1}");
         artifact_.URL = server_->url("/client.zip");
         artifact_.Index = ArtifactIndex{server_->url("/client.zip.index.json"), sha256Hex("{\"format\": 1}"), 13};
       },
       Fallback::indexUnusable, "Dateiindex ungültig: "},
      {"no installation", [this] { fs::remove(installDir_ / kVersionMarker); }, Fallback::notInstalled,
       "kein Client installiert"},
      {"more than half changed", [this] { fs::remove(installDir_ / "data/keep.bin"); }, Fallback::tooMuchChanged,
       "mehr als die Hälfte des Archivs ist geändert"},
      {"416", [this] { server_->knobs.answer416 = true; }, Fallback::rangeRefused,
       "der Server lehnt den Teilbereich ab (HTTP 416)"},
      {"wrong total", [this] { server_->knobs.wrongTotal = true; }, Fallback::wrongRange,
       "der Server liefert einen anderen Teilbereich als erbeten"},
      {"wrong range", [this] { server_->knobs.shiftRange = true; }, Fallback::wrongRange,
       "der Server liefert einen anderen Teilbereich als erbeten"},
      {"encoded range", [this] { server_->knobs.encoding = "gzip"; }, Fallback::rangeEncoded,
       "der Server liefert den Teilbereich kodiert (gzip)"},
      {"entry corrupt twice",
       [this] {
         server_->knobs.corruptAt = dataOffsetOf("data/change.bin") + 100;
         server_->knobs.corruptTimes = 2;
       },
       Fallback::entryFailed, "Eintrag \"data/change.bin\" kam zweimal fehlerhaft an"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.arrange();
    auto result = update();
    ASSERT_TRUE(result.has_value()) << result.error().text();
    ASSERT_TRUE(result->fallback.has_value());
    EXPECT_EQ(result->fallback->why, c.why);
    EXPECT_THAT(fallbackText(*result->fallback), testing::StartsWith(c.text));
    EXPECT_FALSE(result->staging.has_value());
    EXPECT_FALSE(result->archiveDownloaded);
    EXPECT_THAT(stagingLeftovers(installDir_.parent_path()), testing::IsEmpty());
    fs::remove_all(installDir_);
  }
}

// Each range stays above the stall limit, yet the whole would take minutes: past the
// time its bytes are allowed, the whole archive comes instead.
TEST_F(DeltaFaultTest, RangesThatTrickleGiveWayToTheWholeArchive) {
  server_->knobs.trickleBytes = 512;
  server_->knobs.tricklePause = 20ms;
  rangeDeadlineBase_ = 100ms;
  rangeFloorRate_ = 10 << 20;
  auto result = update();
  ASSERT_TRUE(result.has_value()) << result.error().text();
  ASSERT_TRUE(result->fallback.has_value());
  EXPECT_EQ(result->fallback->why, Fallback::tooSlow);
  EXPECT_FALSE(result->staging.has_value());
  EXPECT_FALSE(result->archiveDownloaded);
  EXPECT_EQ(server_->rangeRequests(), 1);
  EXPECT_THAT(stagingLeftovers(installDir_.parent_path()), testing::IsEmpty());
}

TEST_F(DeltaFaultTest, ValidatorChangingBetweenRangesFallsBack) {
  // Two ranges: the changed file and the added one lie apart, with the kept file between.
  server_->knobs.etagChanges = true;
  ASSERT_FALSE(base::writeFile(installDir_ / "bin/game", noise(64 << 10, 99)));
  auto result = update();
  ASSERT_TRUE(result.has_value()) << result.error().text();
  ASSERT_TRUE(result->fallback.has_value());
  EXPECT_EQ(result->fallback->why, Fallback::archiveChanged);
  EXPECT_GE(server_->rangeRequests(), 2);
  EXPECT_THAT(stagingLeftovers(installDir_.parent_path()), testing::IsEmpty());
}

TEST_F(DeltaFaultTest, WholeArchiveAnswerIsKeptAsTheDownload) {
  server_->knobs.ignoreRanges = true;
  auto result = update();
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_TRUE(result->archiveDownloaded);
  EXPECT_FALSE(result->staging.has_value());
  EXPECT_FALSE(result->fallback.has_value());
  EXPECT_EQ(midFetch_, std::vector<Fallback>{Fallback::noRanges});
  EXPECT_EQ(server_->archiveRequests(), 1);
  EXPECT_EQ(readAll(archiveFile_.path), archive_);
  EXPECT_EQ(lastProgress_,
            std::make_pair(static_cast<std::int64_t>(archive_.size()), static_cast<std::int64_t>(archive_.size())));
  EXPECT_THAT(stagingLeftovers(installDir_.parent_path()), testing::IsEmpty());
}

TEST_F(DeltaFaultTest, EntriesThatFailOnceAreFetchedAgainAlone) {
  // Both fetched entries (data/added.bin, data/change.bin) travel in one range.
  const std::uint64_t corruptAt = dataOffsetOf("data/change.bin") + 100;
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<std::uint64_t> retried;  // data offsets asked for again
  };
  const Case cases[] = {
      {"corrupt entry",
       [&] {
         server_->knobs.corruptAt = corruptAt;
         server_->knobs.corruptTimes = 1;
       },
       {dataOffsetOf("data/change.bin")}},
      // Half the range arrives, less than the client hands over in one piece: both
      // entries are fetched again, each alone.
      {"connection cut",
       [&] { server_->knobs.cutTimes = 1; },
       {dataOffsetOf("data/added.bin"), dataOffsetOf("data/change.bin")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.arrange();
    auto result = update();
    ASSERT_TRUE(result.has_value()) << result.error().text();
    ASSERT_TRUE(result->staging.has_value()) << (result->fallback ? fallbackText(*result->fallback) : "");
    const auto ranges = server_->ranges();
    ASSERT_EQ(ranges.size(), 1 + c.retried.size());
    EXPECT_EQ(result->requests, ranges.size());
    std::vector<std::string> retried(ranges.begin() + 1, ranges.end());
    std::sort(retried.begin(), retried.end(),
              [](const std::string& a, const std::string& b) { return std::stoull(a) < std::stoull(b); });
    for (std::size_t i = 0; i < c.retried.size(); ++i) {
      EXPECT_THAT(retried[i], testing::StartsWith(fmt::format("{}-", c.retried[i])));
    }
    EXPECT_EQ(treeOf(result->staging->path()), fullInstallTree());
    result->staging.reset();
    fs::remove_all(installDir_);
  }
}

// The network failing is not the server refusing: a blip is tried again after a pause,
// and only a network that stays gone past the retries ends the update, as an error.
TEST_F(DeltaFaultTest, NetworkFailuresAreTriedAgainAndAGoneNetworkFails) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    int atMostRequests;  // range requests in all
  };
  const Case cases[] = {
      // The first range's body breaks off, then the second try of one of its entries.
      {"body cut twice", [this] { server_->knobs.cutTimes = 2; }, 4},
      // Twice no answer at all to the first range, as after a reset or a refused reconnect.
      {"no answer twice", [this] { server_->knobs.dropTimes = 2; }, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.arrange();
    auto result = update();
    ASSERT_TRUE(result.has_value()) << result.error().text();
    ASSERT_TRUE(result->staging.has_value()) << (result->fallback ? fallbackText(*result->fallback) : "");
    EXPECT_LE(server_->rangeRequests(), c.atMostRequests);
    EXPECT_EQ(server_->archiveRequests(), server_->rangeRequests()) << "never the whole archive";
    EXPECT_EQ(treeOf(result->staging->path()), fullInstallTree());
    result->staging.reset();
    fs::remove_all(installDir_);
  }

  SetUp();
  server_->knobs.dropTimes = 1000;
  retryBudget_ = 600ms;
  auto gone = update();
  ASSERT_FALSE(gone.has_value()) << "a gone network is an error, not the whole archive";
  EXPECT_THAT(gone.error().text(), testing::StartsWith("Teilbereich laden: "));
  EXPECT_FALSE(base::isCancelled(gone.error()));
  // The first try, and one after a pause of 250 ms: with the next 500 ms the pauses would
  // pass the budget. The HTTP library may send each once more by itself, on a new
  // connection in place of a kept one the server closed.
  EXPECT_GE(server_->rangeRequests(), 2);
  EXPECT_LE(server_->rangeRequests(), 4);
  EXPECT_THAT(stagingLeftovers(installDir_.parent_path()), testing::IsEmpty());
}

TEST_F(DeltaFaultTest, CancelDuringFetchLeavesNoStaging) {
  server_->knobs.holdRanges = true;
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  std::jthread canceller([&, cancel = cancel] {
    testing_support::waitUntil([&] { return server_->rangeRequests() > 0; }, 10s);
    cancel();
  });
  auto result = update(ctx);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(base::isCancelled(result.error())) << result.error().text();
  EXPECT_THAT(stagingLeftovers(installDir_.parent_path()), testing::IsEmpty());
}

}  // namespace
}  // namespace update
