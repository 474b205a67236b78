// The whole client update as a player meets it: the real launcher in terminal mode,
// `orvn-launcher -cli -launch=false`, against a loopback `orvn-publish serve`, for a fresh
// installation and for an update of an existing one, alternating in the same run with the
// shell pipeline that does the same job:
//
//   curl -o && sha256sum -c && bsdtar -xf && sync -f && mv
//
// Prints each step's time, the ratio to the pipeline and peak memory.
//
//   update_bench [--work DIR] [--keep] [--runs N] [--changed PERCENT [--layout clustered|scattered]] [--verify]
//   update_bench [--work DIR] [--keep] [--runs N] --repair PERCENT
//   update_bench [--work DIR] [--keep] [--runs N] --resume PERCENT
//
// The generated client (about 1 GB in about 3,000 files, text and random content, deflated
// by `zip -r`) and every installation live in DIR (default: a fresh folder under /tmp),
// which is removed at the end unless --keep is given; a kept archive is reused.
//
// With --changed, the client is published twice through `orvn-publish manifest`, the second
// version with PERCENT % of its files rewritten (new content, same size and kind; the three
// large packs stay, a changed pack is another workload). The changed files are neighbours
// in the archive (clustered, the default) or spread evenly over it (scattered). Installed
// at the first version, the client is updated to the second by the launcher as published
// (with whatever the manifest offers beyond the archive), by the launcher from the bare
// archive, and by the pipeline; each with the bytes and requests the server logged.
//
// With --verify, the installed client is then checked, alternately, with
// `orvn-launcher -cli -verify` and with `sha256sum -c` over the same files.
//
// With --repair, the client is published once with its file index and installed; then
// PERCENT % of its files (spread evenly over the archive's assets) are damaged, every
// other one removed and the rest rewritten with other content of the same size, and
// `orvn-launcher -cli -repair` repairs it; then it repairs the intact client once more.
// Each with its wall time, the time its check of the installed files took, and the
// archive's bytes and requests the server logged.
//
// With --resume, the client is published as for --repair and installed where nothing is
// installed yet: once in one go, and once killed (SIGKILL) as soon as the part of the
// archive it downloads holds PERCENT % of it, followed by the run that continues that part.
// Each with its wall time and the archive's bytes and requests the server logged.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/files.h"
#include "common.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::Content;
using bench::kMiB;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// About 1 GB: three large files and 3,000 smaller ones in 60 folders, and the game program.
void generateTree(const fs::path& root) {
  bench::Random rng{17};
  fs::create_directories(root / "bin");
  fs::create_directories(root / "data/large");
  bench::writeGenerated(root / "data/large/world.pak", 200 * kMiB, Content::text, rng);
  bench::writeGenerated(root / "data/large/textures.pak", 200 * kMiB, Content::random, rng);
  bench::writeGenerated(root / "data/large/audio.pak", 150 * kMiB, Content::mixed, rng);
  if (auto err = base::writeFile(root / "bin/game", "#!/bin/sh\necho game\n", 0755)) {
    throw std::runtime_error(err.text());
  }
  for (int i = 0; i < 3000; ++i) {
    fs::path dir = root / fmt::format("data/set{:02d}/group{}", i % 60, i % 7);
    fs::create_directories(dir);
    // Mostly small files, every tenth up to 1.5 MiB: about 140 KiB on average.
    std::size_t size = 512 + rng.next() % (i % 10 == 0 ? 1536 * 1024 : 128 * 1024);
    bench::writeGenerated(dir / fmt::format("asset{:04d}.{}", i, i % 3 ? "txt" : "bin"), size,
                          i % 3 ? Content::text : Content::random, rng);
  }
}

struct Run {
  double seconds = 0;
  long peakKiB = 0;  // VmHWM: everything resident, shared libraries included
  long anonKiB = 0;  // peak of RssAnon: its own memory and the libraries' written pages
  long ownKiB = 0;   // peak of its own memory alone (see bench::ownKiB)
  int status = 0;
  std::vector<std::pair<std::string, double>> marks;  // output lines and when they came
  std::string output;
};

// Runs a program to its end; with `watch`, the lines it prints on standard output are
// time-stamped as they arrive. Memory is sampled from /proc while it runs. Once `stop`
// says so, the program is killed as a power cut or the task manager would end it.
Run run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}, bool watch = false,
        const std::function<bool()>& stop = {}) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envStrings = env;
  if (env.empty()) {
    for (char** e = environ; *e != nullptr; ++e) envStrings.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  int fds[2] = {-1, -1};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (watch) {
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
  }
  Run r;
  const auto start = Clock::now();
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (watch) ::close(fds[1]);
  if (rc != 0) throw std::runtime_error("spawn " + argv[0]);
  if (watch) ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  std::string pending;
  int status = 0;
  unsigned round = 0;
  bool killed = false;
  for (;;) {
    r.peakKiB = std::max(r.peakKiB, bench::statusKiB(pid, "VmHWM"));
    r.anonKiB = std::max(r.anonKiB, bench::statusKiB(pid, "RssAnon"));
    // Reading the mappings costs more; every tenth round is often enough.
    if (++round % 10 == 0) r.ownKiB = std::max(r.ownKiB, bench::ownKiB(pid));
    if (watch) {
      char buf[4096];
      for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
        const double at = since(start);
        r.output.append(buf, static_cast<std::size_t>(n));
        pending.append(buf, static_cast<std::size_t>(n));
        for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
          r.marks.emplace_back(pending.substr(0, nl), at);
          pending.erase(0, nl + 1);
        }
      }
    }
    if (::waitpid(pid, &status, WNOHANG) == pid) break;
    if (stop && !killed && stop()) killed = ::kill(pid, SIGKILL) == 0;
    ::usleep(2000);
  }
  r.seconds = since(start);
  if (watch) ::close(fds[0]);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

Run mustRun(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}, bool watch = false) {
  Run r = run(argv, env, watch);
  if (r.status != 0) throw std::runtime_error(fmt::format("{}: exit status {}\n{}", argv[0], r.status, r.output));
  return r;
}

// Nothing left over from one run may be written back or removed during the next.
void settle(std::initializer_list<fs::path> remove) {
  for (const auto& p : remove) fs::remove_all(p);
  ::sync();
}

// `orvn-publish serve` on a free loopback port.
class Server {
 public:
  // The server logs a line per request, into a file that nobody needs to drain.
  Server(const fs::path& root, const fs::path& log) {
    std::vector<std::string> argv = {ORVN_PUBLISH_BIN, "serve", "-port", "0", root.string()};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("spawn orvn-publish");
    const std::regex ready(R"(bereit auf http://127\.0\.0\.1:(\d+)/)");
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (port_ == 0) {
      if (Clock::now() > deadline) throw std::runtime_error("orvn-publish serve did not start");
      ::usleep(10000);
      auto text = base::readFile(log);
      std::smatch m;
      if (text && std::regex_search(*text, m, ready)) port_ = std::stoi(m[1]);
    }
  }
  ~Server() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}/{}", port_, path); }

 private:
  pid_t pid_ = 0;
  int port_ = 0;
};

struct Step {
  std::string name;
  double seconds = 0;
};

struct Outcome {
  std::vector<Step> steps;
  double total = 0;
  double startable = 0;  // until the new client is in place and could start
  long peakKiB = 0;
  long anonKiB = 0;
  long ownKiB = 0;
};

double markAt(const Run& r, std::string_view line) {
  for (const auto& [text, at] : r.marks) {
    if (text.find(line) != std::string::npos) return at;
  }
  throw std::runtime_error(fmt::format("launcher printed no {:?}:\n{}", line, r.output));
}

// The launcher's environment, with its settings in DIR and the release of `manifest`.
std::vector<std::string> launcherEnv(const fs::path& work, const Server& server, const std::string& manifest) {
  return {"ORVN_MANIFEST_URL=" + server.url(manifest), "HOME=" + (work / "home").string(),
          "XDG_CONFIG_HOME=" + (work / "config").string(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
}

Outcome launcherRun(const fs::path& work, const Server& server, const std::string& version) {
  Run r = mustRun({ORVN_LAUNCHER_BIN, "-cli", "-launch=false", "-install-dir", (work / "launcher").string()},
                  launcherEnv(work, server, "m-" + version + ".json"), /*watch=*/true);
  const double manifest = markAt(r, "Client-Update:");
  const double fetched = markAt(r, "Client wird entpackt");
  const double done = markAt(r, "Client wurde aktualisiert.");
  Outcome o;
  o.steps = {{"manifest", manifest},
             {"download + verify", fetched - manifest},
             {"extract + flush + swap", done - fetched},
             {"after the swap", r.seconds - done}};
  o.total = r.seconds;
  o.startable = done;
  o.peakKiB = r.peakKiB;
  o.anonKiB = r.anonKiB;
  o.ownKiB = r.ownKiB;
  return o;
}

Outcome shellRun(const fs::path& work, const Server& server, const fs::path& checkFile,
                 const std::string& archivePath = "files/client.zip") {
  const fs::path target = work / "shell" / "client", fresh = work / "shell" / "client.new",
                 old = work / "shell" / "client.old", archive = work / "shell" / "client.zip";
  fs::create_directories(fresh);
  const bool update = fs::exists(target);
  Outcome o;
  auto step = [&](std::string name, const std::vector<std::string>& argv) {
    Run r = mustRun(argv);
    o.steps.push_back({std::move(name), r.seconds});
    o.total += r.seconds;
    o.peakKiB = std::max(o.peakKiB, r.peakKiB);
    o.ownKiB = std::max(o.ownKiB, r.ownKiB);
  };
  step("curl -o", {"curl", "-sSf", "--noproxy", "*", "-o", archive.string(), server.url(archivePath)});
  step("sha256sum -c", {"sh", "-c", fmt::format("cd '{}' && sha256sum -c --quiet '{}'", archive.parent_path().string(),
                                                checkFile.string())});
  step("bsdtar -xf", {"bsdtar", "-xf", archive.string(), "-C", fresh.string()});
  step("sync -f", {"sync", "-f", fresh.string()});
  if (update) {
    step("mv", {"sh", "-c", fmt::format("mv '{}' '{}' && mv '{}' '{}'", target.string(), old.string(),
                                        fresh.string(), target.string())});
  } else {
    step("mv", {"mv", fresh.string(), target.string()});
  }
  o.startable = o.total;
  // Removing the old copy and the archive is left out: the pipeline above does not.
  settle({old, archive});
  return o;
}

void print(const std::string& title, const Outcome& ours, const Outcome& shell) {
  std::printf("\n%s\n", title.c_str());
  std::printf("  %-26s %8s    %-16s %8s\n", "launcher", "s", "shell", "s");
  for (std::size_t i = 0; i < std::max(ours.steps.size(), shell.steps.size()); ++i) {
    std::string a = i < ours.steps.size() ? fmt::format("  {:<26} {:8.2f}", ours.steps[i].name, ours.steps[i].seconds)
                                          : fmt::format("  {:<26} {:>8}", "", "");
    std::string b = i < shell.steps.size()
                        ? fmt::format("    {:<16} {:8.2f}", shell.steps[i].name, shell.steps[i].seconds)
                        : std::string();
    std::printf("%s%s\n", a.c_str(), b.c_str());
  }
  std::printf("  %-26s %8.2f    %-16s %8.2f\n", "until startable", ours.startable, "total", shell.total);
  std::printf("  %-26s %8.2f\n", "until the launcher exits", ours.total);
  std::printf("  ratio: %.2fx the pipeline until startable, %.2fx until exit\n", ours.startable / shell.total,
              ours.total / shell.total);
  std::printf("  peak memory: launcher %.1f MiB resident, %.1f MiB anonymous, %.1f MiB its own "
              "(without the libraries' pages); pipeline's largest step %.1f MiB resident\n",
              static_cast<double>(ours.peakKiB) / 1024, static_cast<double>(ours.anonKiB) / 1024,
              static_cast<double>(ours.ownKiB) / 1024, static_cast<double>(shell.peakKiB) / 1024);
}

// The run with the shortest total stands for a scenario: the quietest one.
void keepBest(std::optional<Outcome>& best, const Outcome& o) {
  if (!best || o.total < best->total) best = o;
}

// ---- Updates between two published versions of which a share of the files changed ----

enum class Layout { clustered, scattered };

struct ChangeSummary {
  std::size_t files = 0, changedFiles = 0;
  std::uint64_t bytes = 0, changedBytes = 0;
};

// The entries of `archive` in the order they are stored, files only.
std::vector<std::string> storedFiles(const fs::path& archive) {
  Run r = mustRun({"unzip", "-Z1", archive.string()}, {}, /*watch=*/true);
  std::vector<std::string> files;
  for (const auto& [line, at] : r.marks) {
    if (!line.empty() && !line.ends_with('/')) files.push_back(line);
  }
  return files;
}

// Rewrites `percent` % of the files below `tree` (counted over all files, chosen among the
// assets in the archive's order) with new content of the same size and kind.
ChangeSummary changeFiles(const fs::path& tree, const fs::path& archive, int percent, Layout layout) {
  const std::vector<std::string> files = storedFiles(archive);
  std::vector<std::string> assets;
  ChangeSummary sum;
  for (const auto& f : files) {
    sum.bytes += fs::file_size(tree / f);
    if (f.starts_with("data/set")) assets.push_back(f);
  }
  sum.files = files.size();
  const auto n = std::min(assets.size(), static_cast<std::size_t>(std::llround(files.size() * percent / 100.0)));
  std::vector<std::string> chosen;
  for (std::size_t i = 0; i < n; ++i) {
    // Clustered: one run in the middle of the archive; scattered: every (assets/n)-th.
    const std::size_t at = layout == Layout::clustered ? (assets.size() - n) / 2 + i : i * assets.size() / n;
    chosen.push_back(assets[at]);
  }
  bench::Random rng{4711};
  for (const auto& f : chosen) {
    const std::size_t size = fs::file_size(tree / f);
    bench::writeGenerated(tree / f, size, f.ends_with(".bin") ? Content::random : Content::text, rng);
    sum.changedBytes += size;
  }
  sum.changedFiles = chosen.size();
  return sum;
}

// What one client's update asked of the server, from the server's log.
struct Traffic {
  std::uint64_t archiveBytes = 0, allBytes = 0;  // bodies sent
  int archiveRequests = 0, allRequests = 0;
};

std::size_t logLength(const fs::path& log) {
  return static_cast<std::size_t>(fs::file_size(log));
}

// The requests logged after `from` bytes of the log; `archive` is the archive's path.
Traffic trafficSince(const fs::path& log, std::size_t from, const std::string& archive) {
  // The server logs an answer once it is sent, which may be a moment after the client read it.
  ::usleep(200000);
  auto text = base::readFile(log, std::size_t{1} << 30);
  if (!text) throw std::runtime_error(text.error().text());
  const std::regex line(R"re(orvn-publish: \S+ (GET|HEAD) "([^"]*)" (\d+) (\d+) Bytes)re");
  Traffic t;
  const std::string tail = text->substr(std::min(from, text->size()));
  for (auto it = std::sregex_iterator(tail.begin(), tail.end(), line); it != std::sregex_iterator(); ++it) {
    const std::uint64_t bytes = std::stoull((*it)[4]);
    ++t.allRequests;
    t.allBytes += bytes;
    if ((*it)[2] == archive) {
      ++t.archiveRequests;
      t.archiveBytes += bytes;
    }
  }
  return t;
}

struct Measured {
  double total = 0;      // until the updater (launcher or pipeline) ends
  double startable = 0;  // until the new client is in place
  long ownKiB = 0;       // peak of the updater's own memory (the pipeline: its largest step)
  Traffic traffic;
  std::string note;     // what the launcher said about the update, line by line
  double download = 0;  // from the manifest until unpacking starts, where the whole archive is fetched
};

// The launcher installs or updates the client to what `manifest` names.
Measured launcherUpdate(const fs::path& work, const Server& server, const std::string& manifest) {
  Run r = mustRun({ORVN_LAUNCHER_BIN, "-cli", "-launch=false", "-install-dir", (work / "launcher").string()},
                  launcherEnv(work, server, manifest), /*watch=*/true);
  Measured m;
  m.total = r.seconds;
  m.startable = markAt(r, "Client wurde aktualisiert.");
  m.ownKiB = r.ownKiB;
  const auto whole = std::ranges::find_if(r.marks, [](const auto& l) { return l.first == "Client wird entpackt ..."; });
  if (whole != r.marks.end()) m.download = whole->second - markAt(r, "Client-Update:");
  // Between the announcement and the end, without the progress lines.
  const std::regex progress(R"(^Client \S+: +\d+ %)");
  bool inUpdate = false;
  for (const auto& [line, at] : r.marks) {
    if (line.starts_with("Client wurde")) break;
    if (inUpdate && !line.empty() && !std::regex_search(line, progress)) m.note += "    | " + line + "\n";
    inUpdate = inUpdate || line.starts_with("Client-Update:");
  }
  return m;
}

struct Published {
  std::string base, next, nextBare;  // manifest names
  std::string nextArchive;           // the next version's archive, as the server logs its path
  fs::path baseCheck, nextCheck;     // sha256sum -c files for the pipeline's "client.zip"
  ChangeSummary change;
  std::uint64_t nextArchiveSize = 0;
};

// A copy of a manifest without the file index, the manifest an older publisher wrote.
void writeWithoutIndex(const fs::path& from, const fs::path& to) {
  auto text = base::readFile(from);
  if (!text) throw std::runtime_error(text.error().text());
  auto manifest = nlohmann::json::parse(*text);
  for (auto& [platform, artifact] : manifest["client"]["artifacts"].items()) artifact.erase("index");
  if (auto err = base::writeFile(to, manifest.dump(2) + "\n")) throw std::runtime_error(err.text());
}

Published publishTwoVersions(const fs::path& work, int percent, Layout layout, bool keep) {
  const fs::path release = work / "release", files = release / "files";
  const fs::path baseZip = files / "client-1.0.0.zip", nextZip = files / "client-1.1.0.zip";
  const fs::path stamp = work / "changed.stamp";
  const std::string wanted = fmt::format("{} {} ", percent, layout == Layout::clustered ? "clustered" : "scattered");
  Published p;
  auto stamped = base::readFile(stamp);
  if (keep && stamped && stamped->starts_with(wanted) && fs::exists(baseZip) && fs::exists(nextZip)) {
    std::sscanf(stamped->c_str() + wanted.size(), "%zu %zu %" SCNu64 " %" SCNu64, &p.change.files,
                &p.change.changedFiles, &p.change.bytes, &p.change.changedBytes);
  } else {
    std::printf("generating two versions, %d %% of the files changed ...\n", percent);
    std::fflush(stdout);
    const auto start = Clock::now();
    fs::create_directories(files);
    fs::remove_all(work / "tree");
    generateTree(work / "tree");
    const auto zip = [&](const fs::path& to) {
      fs::remove(to);
      mustRun({"sh", "-c", fmt::format("cd '{}' && zip -q -r '{}' .", (work / "tree").string(), to.string())});
    };
    zip(baseZip);
    p.change = changeFiles(work / "tree", baseZip, percent, layout);
    zip(nextZip);
    fs::remove_all(work / "tree");
    if (auto err = base::writeFile(stamp, wanted + fmt::format("{} {} {} {}\n", p.change.files, p.change.changedFiles,
                                                               p.change.bytes, p.change.changedBytes))) {
      throw std::runtime_error(err.text());
    }
    std::printf("generated in %.1f s\n", since(start));
  }
  for (const auto& [version, zip] : {std::pair{"1.0.0", baseZip}, std::pair{"1.1.0", nextZip}}) {
    mustRun({ORVN_PUBLISH_BIN, "manifest", "-out", (release / fmt::format("m-{}.json", version)).string(),
             "-client-version", version, "-client-archive", zip.string(), "-client-executable", "bin/game"});
    const fs::path check = work / fmt::format("client-{}.sha256", version);
    mustRun({"sh", "-c",
             fmt::format("cd '{}' && sha256sum '{}' | sed 's/ .*/  client.zip/' > '{}'", files.string(),
                         zip.filename().string(), check.string())});
    (std::string(version) == "1.0.0" ? p.baseCheck : p.nextCheck) = check;
  }
  writeWithoutIndex(release / "m-1.1.0.json", release / "m-1.1.0-bare.json");
  p.base = "m-1.0.0.json";
  p.next = "m-1.1.0.json";
  p.nextBare = "m-1.1.0-bare.json";
  p.nextArchive = "/files/" + nextZip.filename().string();
  p.nextArchiveSize = fs::file_size(nextZip);
  return p;
}

void keepBest(std::optional<Measured>& best, const Measured& m) {
  if (!best || m.total < best->total) best = m;
}

int changedUpdates(const bench::Options& options, int percent, Layout layout) {
  const fs::path work = options.work;
  for (const char* dir : {"home", "config", "shell"}) fs::create_directories(work / dir);
  const Published pub = publishTwoVersions(work, percent, layout, options.keep);
  const fs::path log = work / "serve.log";
  Server server(work / "release", log);

  std::optional<Measured> published, bare, shell;
  for (int r = 0; r < options.runs; ++r) {
    std::printf("run %d of %d ...\n", r + 1, options.runs);
    std::fflush(stdout);
    // Who goes first rotates, so no one always meets another's leftovers.
    for (int turn = 0; turn < 3; ++turn) {
      const int who = (turn + r) % 3;
      if (who < 2) {
        settle({work / "launcher"});
        launcherUpdate(work, server, pub.base);
        settle({});
        const std::size_t from = logLength(log);
        Measured m = launcherUpdate(work, server, who == 0 ? pub.next : pub.nextBare);
        m.traffic = trafficSince(log, from, pub.nextArchive);
        keepBest(who == 0 ? published : bare, m);
      } else {
        settle({work / "shell" / "client"});
        shellRun(work, server, pub.baseCheck, "files/client-1.0.0.zip");
        settle({});
        const std::size_t from = logLength(log);
        const Outcome o = shellRun(work, server, pub.nextCheck, pub.nextArchive.substr(1));
        Measured m{o.total, o.startable, o.ownKiB, trafficSince(log, from, pub.nextArchive), ""};
        keepBest(shell, m);
      }
    }
  }
  settle({work / "launcher", work / "shell"});

  const double archiveMiB = static_cast<double>(pub.nextArchiveSize) / kMiB;
  std::printf(
      "\nupdate 1.0.0 -> 1.1.0: %zu of %zu files changed (%d %%, %s), %.1f of %.1f MiB of content; "
      "archive %.1f MiB\n",
      pub.change.changedFiles, pub.change.files, percent, layout == Layout::clustered ? "clustered" : "scattered",
      static_cast<double>(pub.change.changedBytes) / kMiB, static_cast<double>(pub.change.bytes) / kMiB, archiveMiB);
  std::printf("  %-30s %9s %11s %12s %10s %9s %9s %9s\n", "", "wall s", "startable s", "archive MiB", "of archive",
              "requests", "all MiB", "own MiB");
  const auto row = [&](const char* name, const Measured& m) {
    std::printf("  %-30s %9.2f %11.2f %12.1f %9.1f%% %9d %9.1f %9.1f\n", name, m.total, m.startable,
                static_cast<double>(m.traffic.archiveBytes) / kMiB,
                100.0 * static_cast<double>(m.traffic.archiveBytes) / static_cast<double>(pub.nextArchiveSize),
                m.traffic.archiveRequests, static_cast<double>(m.traffic.allBytes) / kMiB,
                static_cast<double>(m.ownKiB) / 1024);
  };
  row("launcher, manifest as published", *published);
  row("launcher, archive alone", *bare);
  row("pipeline (largest step's memory)", *shell);
  std::printf("  launcher as published: %.2fx the launcher from the archive alone, %.2fx the pipeline (wall)\n",
              published->total / bare->total, published->total / shell->total);
  if (!published->note.empty()) std::printf("  the launcher said:\n%s", published->note.c_str());
  if (percent == 0) {
    std::printf("  nothing changed: %s\n",
                published->traffic.archiveBytes == 0 ? "no byte of the archive fetched" : "the archive was fetched");
  }
  std::printf(
      "\n(best of %d run%s each; archive MiB: bodies of the archive's answers in the server's log, "
      "requests: those answers; all MiB: every body, manifest and index included)\n",
      options.runs, options.runs > 1 ? "s" : "");
  if (!options.keep) fs::remove_all(work);
  return 0;
}

// ---- Repairing a damaged installation ----

struct Repaired {
  double total = 0;  // the launcher's whole run
  double check = 0;  // from the manifest to the end of the check of the installed files
  Traffic traffic;
  std::string verdict;  // the launcher's plan or its word that all is intact
};

Repaired launcherRepair(const fs::path& work, const Server& server, const fs::path& log, const std::string& manifest,
                        const std::string& archive) {
  const std::size_t from = logLength(log);
  Run r = mustRun({ORVN_LAUNCHER_BIN, "-cli", "-repair", "-install-dir", (work / "launcher").string()},
                  launcherEnv(work, server, manifest), /*watch=*/true);
  Repaired m;
  m.total = r.seconds;
  const double started = markAt(r, "Reparatur: Client");
  for (const auto& [line, at] : r.marks) {
    if ((line.starts_with("Reparatur: ") && !line.starts_with("Reparatur: Client")) || line.starts_with("Alle ")) {
      m.check = at - started;
      m.verdict = line;
      break;
    }
  }
  if (m.verdict.empty()) throw std::runtime_error("the launcher said nothing of the installed files:\n" + r.output);
  m.traffic = trafficSince(log, from, archive);
  return m;
}

// Damages `percent` % of the files of the installation `tree` (counted over all files,
// chosen evenly among the assets in the archive's order): every other one is removed, the
// rest get other content of the same size. Returns the number of files damaged.
std::size_t damageFiles(const fs::path& tree, const std::vector<std::string>& stored, int percent) {
  std::vector<std::string> assets;
  for (const auto& f : stored) {
    if (f.starts_with("data/set")) assets.push_back(f);
  }
  const auto n = std::min(assets.size(), static_cast<std::size_t>(std::llround(stored.size() * percent / 100.0)));
  bench::Random rng{815};
  for (std::size_t i = 0; i < n; ++i) {
    const fs::path f = tree / assets[i * assets.size() / n];
    if (i % 2 == 0) {
      fs::remove(f);
    } else {
      bench::writeGenerated(f, fs::file_size(f), f.extension() == ".bin" ? Content::random : Content::text, rng);
    }
  }
  return n;
}

// The client as version 1.0.0, published with its file index as `m-1.0.0.json` in
// DIR/release; a kept archive is reused. Returns the archive.
fs::path publishOnce(const bench::Options& options) {
  const fs::path work = options.work;
  for (const char* dir : {"home", "config"}) fs::create_directories(work / dir);
  const fs::path release = work / "release", zip = release / "files" / "client-1.0.0.zip";
  if (!options.keep || !fs::exists(zip)) {
    std::printf("generating the client ...\n");
    std::fflush(stdout);
    const auto start = Clock::now();
    fs::create_directories(zip.parent_path());
    fs::remove_all(work / "tree");
    generateTree(work / "tree");
    fs::remove(zip);
    mustRun({"sh", "-c", fmt::format("cd '{}' && zip -q -r '{}' .", (work / "tree").string(), zip.string())});
    fs::remove_all(work / "tree");
    std::printf("generated in %.1f s\n", since(start));
  }
  mustRun({ORVN_PUBLISH_BIN, "manifest", "-out", (release / "m-1.0.0.json").string(), "-client-version", "1.0.0",
           "-client-archive", zip.string(), "-client-executable", "bin/game"});
  return zip;
}

int repairs(const bench::Options& options, int percent) {
  const fs::path work = options.work, release = work / "release", zip = publishOnce(options);
  const std::vector<std::string> stored = storedFiles(zip);
  const std::string archive = "/files/" + zip.filename().string();
  const double archiveBytes = static_cast<double>(fs::file_size(zip));
  const fs::path log = work / "serve.log";
  Server server(release, log);

  std::optional<Repaired> damaged, intact;
  std::size_t damagedFiles = 0;
  for (int r = 0; r < options.runs; ++r) {
    std::printf("run %d of %d ...\n", r + 1, options.runs);
    std::fflush(stdout);
    settle({work / "launcher"});
    launcherUpdate(work, server, "m-1.0.0.json");
    damagedFiles = damageFiles(work / "launcher", stored, percent);
    settle({});
    Repaired m = launcherRepair(work, server, log, "m-1.0.0.json", archive);
    if (!damaged || m.total < damaged->total) damaged = m;
    settle({});
    m = launcherRepair(work, server, log, "m-1.0.0.json", archive);
    if (!intact || m.total < intact->total) intact = m;
  }
  settle({work / "launcher"});

  std::printf("\nrepair of 1.0.0: %zu of %zu files damaged (%d %%; every other one removed, the rest changed in "
              "place); archive %.1f MiB\n",
              damagedFiles, stored.size(), percent, archiveBytes / kMiB);
  std::printf("  %-22s %9s %9s %12s %10s %9s %9s\n", "", "wall s", "check s", "archive MiB", "of archive", "requests",
              "all MiB");
  const auto row = [&](const char* name, const Repaired& m) {
    std::printf("  %-22s %9.2f %9.2f %12.2f %9.2f%% %9d %9.1f\n", name, m.total, m.check,
                static_cast<double>(m.traffic.archiveBytes) / kMiB,
                100.0 * static_cast<double>(m.traffic.archiveBytes) / archiveBytes, m.traffic.archiveRequests,
                static_cast<double>(m.traffic.allBytes) / kMiB);
  };
  row("damaged client", *damaged);
  row("intact client", *intact);
  std::printf("  the launcher said:\n    | %s\n    | %s\n", damaged->verdict.c_str(), intact->verdict.c_str());
  std::printf(
      "\n(best of %d run%s each; check s: from the manifest to the verdict on the installed files, which are "
      "read from the page cache)\n",
      options.runs, options.runs > 1 ? "s" : "");
  if (!options.keep) fs::remove_all(work);
  return 0;
}

// ---- Continuing an interrupted download ----

// The part of the client archive that an interrupted download keeps beside the installation.
std::optional<fs::path> keptPart(const fs::path& work) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(work, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".orvn-client-part-") && name.ends_with(".zip")) return e.path();
  }
  return std::nullopt;
}

struct Resumed {
  double total = 0;
  double download = 0;     // from the manifest until unpacking starts, or until killed
  std::uint64_t kept = 0;  // the part the interrupted run left
  Traffic traffic;
  std::string note;
};

int resumes(const bench::Options& options, int percent) {
  const fs::path work = options.work, zip = publishOnce(options);
  const std::string archive = "/files/" + zip.filename().string();
  const std::uint64_t archiveBytes = fs::file_size(zip), cutAt = archiveBytes * static_cast<unsigned>(percent) / 100;
  std::optional<Resumed> fresh, killed, resumed;
  const fs::path log = work / "serve.log";
  Server server(work / "release", log);
  for (int r = 0; r < options.runs; ++r) {
    std::printf("run %d of %d ...\n", r + 1, options.runs);
    std::fflush(stdout);
    settle({work / "launcher"});
    std::size_t from = logLength(log);
    Measured m = launcherUpdate(work, server, "m-1.0.0.json");
    const Resumed whole{m.total, m.download, 0, trafficSince(log, from, archive), m.note};
    if (!fresh || whole.total < fresh->total) fresh = whole;

    // The same installation, killed once its part holds `percent` % of the archive ...
    settle({work / "launcher"});
    from = logLength(log);
    const Run k = run({ORVN_LAUNCHER_BIN, "-cli", "-launch=false", "-install-dir", (work / "launcher").string()},
                      launcherEnv(work, server, "m-1.0.0.json"), /*watch=*/true, [&] {
                        std::error_code ec;
                        const auto part = keptPart(work);
                        return part && fs::file_size(*part, ec) >= cutAt && !ec;
                      });
    const auto part = keptPart(work);
    if (k.status != 128 + SIGKILL || !part || !fs::exists(part->string() + ".json")) {
      throw std::runtime_error(
          fmt::format("the launcher was not cut off at {} % with a part and its record kept (exit status {}):\n{}",
                      percent, k.status, k.output));
    }
    Resumed cut{k.seconds, k.seconds - markAt(k, "Client-Update:"), fs::file_size(*part),
                trafficSince(log, from, archive), ""};
    // The server logs a broken-off answer at its full length; what arrived is the part.
    cut.traffic.allBytes -= cut.traffic.archiveBytes - cut.kept;
    cut.traffic.archiveBytes = cut.kept;
    settle({});

    // ... and the next run, which continues it.
    from = logLength(log);
    m = launcherUpdate(work, server, "m-1.0.0.json");
    if (m.note.find("Download wird fortgesetzt") == std::string::npos || keptPart(work)) {
      throw std::runtime_error("the next run did not continue the kept part:\n" + m.note);
    }
    const Resumed next{m.total, m.download, cut.kept, trafficSince(log, from, archive), m.note};
    // The interrupted run and its continuation stand together.
    if (!resumed || next.total < resumed->total) {
      resumed = next;
      killed = cut;
    }
  }
  settle({work / "launcher"});

  std::printf("\ninstallation of 1.0.0 killed once the download passed %d %%, then continued; archive %.1f MiB\n",
              percent, static_cast<double>(archiveBytes) / kMiB);
  std::printf("  %-24s %9s %11s %12s %10s %9s %9s\n", "", "wall s", "download s", "archive MiB", "of archive",
              "requests", "all MiB");
  const auto row = [&](const char* name, double seconds, double download, const Traffic& t) {
    std::printf("  %-24s %9.2f %11.2f %12.1f %9.1f%% %9d %9.1f\n", name, seconds, download,
                static_cast<double>(t.archiveBytes) / kMiB,
                100.0 * static_cast<double>(t.archiveBytes) / static_cast<double>(archiveBytes), t.archiveRequests,
                static_cast<double>(t.allBytes) / kMiB);
  };
  row("fresh installation", fresh->total, fresh->download, fresh->traffic);
  row("run killed", killed->total, killed->download, killed->traffic);
  row("next run, continuing", resumed->total, resumed->download, resumed->traffic);
  Traffic both = killed->traffic;
  both.archiveBytes += resumed->traffic.archiveBytes;
  both.archiveRequests += resumed->traffic.archiveRequests;
  both.allBytes += resumed->traffic.allBytes;
  row("both together", killed->total + resumed->total, killed->download + resumed->download, both);
  std::printf(
      "  kept part: %.1f MiB (%.1f %% of the archive); the continuing run took %.2fx the fresh "
      "installation's time\n",
      static_cast<double>(killed->kept) / kMiB,
      100.0 * static_cast<double>(killed->kept) / static_cast<double>(archiveBytes), resumed->total / fresh->total);
  std::printf("  the launcher said, continuing:\n%s", resumed->note.c_str());
  std::printf(
      "\n(best of %d run%s, the continuing run with the run it continued; download s: from the manifest until "
      "unpacking starts, the digest of the kept part included; archive MiB: bodies of the archive's answers in the "
      "server's log, for the killed run the part it kept; all MiB: every body, manifest and index included)\n",
      options.runs, options.runs > 1 ? "s" : "");
  if (!options.keep) fs::remove_all(work);
  return 0;
}

}  // namespace

int main(int argc, char** argv) try {
  // --changed and --layout are this benchmark's own; the rest go to the common parser.
  std::optional<int> changed, repair, resume;
  Layout layout = Layout::clustered;
  bool verify = false;
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--verify") {
      verify = true;
    } else if (a == "--changed" && i + 1 < argc) {
      changed = std::clamp(std::atoi(argv[++i]), 0, 100);
    } else if (a == "--repair" && i + 1 < argc) {
      repair = std::clamp(std::atoi(argv[++i]), 0, 100);
    } else if (a == "--resume" && i + 1 < argc) {
      // Past the whole archive there is nothing left to continue.
      resume = std::clamp(std::atoi(argv[++i]), 1, 99);
    } else if (a == "--layout" && i + 1 < argc &&
               (std::string(argv[i + 1]) == "clustered" || std::string(argv[i + 1]) == "scattered")) {
      layout = std::string(argv[++i]) == "clustered" ? Layout::clustered : Layout::scattered;
    } else {
      rest.push_back(argv[i]);
    }
  }
  const auto options = bench::parseOptions(static_cast<int>(rest.size()), rest.data(), "update_bench", "/tmp");
  if (!options) {
    std::fprintf(stderr, "       update_bench ... --changed PERCENT [--layout clustered|scattered]\n");
    std::fprintf(stderr, "       update_bench ... --repair PERCENT\n");
    std::fprintf(stderr, "       update_bench ... --resume PERCENT\n");
    return 2;
  }
  if (changed) return changedUpdates(*options, *changed, layout);
  if (repair) return repairs(*options, *repair);
  if (resume) return resumes(*options, *resume);
  const fs::path work = options->work;
  const int runs = options->runs;
  const fs::path release = work / "release", archive = release / "files" / "client.zip";
  fs::create_directories(release / "files");
  fs::create_directories(work / "home");
  fs::create_directories(work / "config");
  fs::create_directories(work / "shell");
  if (!fs::exists(archive)) {
    std::printf("generating %s ...\n", archive.c_str());
    std::fflush(stdout);
    const auto start = Clock::now();
    generateTree(work / "src");
    mustRun({"sh", "-c", fmt::format("cd '{}' && zip -q -r '{}' .", (work / "src").string(), archive.string())});
    fs::remove_all(work / "src");
    std::printf("generated in %.1f s\n", since(start));
  }
  Run sum = mustRun({"sh", "-c", fmt::format("cd '{}' && sha256sum client.zip > '{}'", release.string() + "/files",
                                             (work / "client.sha256").string())});
  (void)sum;
  std::printf("archive: %.0f MiB compressed\n", static_cast<double>(fs::file_size(archive)) / kMiB);

  // Every version gets its own manifest, made before anything is timed.
  std::vector<std::pair<std::string, std::string>> versions;
  for (int r = 0; r < runs; ++r) versions.emplace_back(fmt::format("1.{}.0", r + 1), fmt::format("1.{}.1", r + 1));
  for (const auto& [first, second] : versions) {
    for (const auto& v : {first, second}) {
      const fs::path manifest = release / ("m-" + v + ".json");
      mustRun({ORVN_PUBLISH_BIN, "manifest", "-out", manifest.string(), "-client-version", v, "-client-archive",
               archive.string(), "-client-executable", "bin/game"});
      // Both versions share one archive: with its file index, the update would fetch nothing.
      // This mode measures the whole archive's way; --changed measures the other.
      writeWithoutIndex(manifest, manifest);
    }
  }
  Server server(release, work / "serve.log");

  std::optional<Outcome> oursFresh, oursUpdate, shellFresh, shellUpdate;
  for (int r = 0; r < runs; ++r) {
    std::printf("run %d of %d ...\n", r + 1, runs);
    std::fflush(stdout);
    // Who goes first alternates, so neither always meets the other's leftovers.
    const bool oursFirst = r % 2 == 0;
    for (int side = 0; side < 2; ++side) {
      if ((side == 0) == oursFirst) {
        settle({work / "launcher"});
        keepBest(oursFresh, launcherRun(work, server, versions[r].first));
        settle({});
        keepBest(oursUpdate, launcherRun(work, server, versions[r].second));
      } else {
        settle({work / "shell" / "client"});
        keepBest(shellFresh, shellRun(work, server, work / "client.sha256"));
        settle({});
        keepBest(shellUpdate, shellRun(work, server, work / "client.sha256"));
      }
    }
  }
  std::optional<double> verifyOurs, verifyShell;
  if (verify) {
    // The list sha256sum checks: the same files the launcher's record names.
    const fs::path installed = work / "launcher", list = work / "installed.sha256";
    mustRun({"sh", "-c",
             fmt::format("cd '{}' && find . -type f ! -name '.orvn-*' -print0 | xargs -0 sha256sum > '{}'",
                         installed.string(), list.string())});
    const std::vector<std::string> env = {"HOME=" + (work / "home").string(),
                                          "XDG_CONFIG_HOME=" + (work / "config").string(), "PATH=/usr/bin:/bin",
                                          "LANG=C.UTF-8"};
    for (int r = 0; r < runs; ++r) {
      for (int side = 0; side < 2; ++side) {
        if ((side == 0) == (r % 2 == 0)) {
          // Its report is read here rather than left to run into the bench's own.
          Run v = mustRun({ORVN_LAUNCHER_BIN, "-cli", "-verify", "-install-dir", installed.string()}, env, true);
          verifyOurs = std::min(verifyOurs.value_or(v.seconds), v.seconds);
        } else {
          Run v = mustRun(
              {"sh", "-c", fmt::format("cd '{}' && sha256sum -c --quiet '{}'", installed.string(), list.string())});
          verifyShell = std::min(verifyShell.value_or(v.seconds), v.seconds);
        }
      }
    }
  }
  settle({work / "launcher", work / "shell"});

  print("fresh installation", *oursFresh, *shellFresh);
  print("update of an installed client", *oursUpdate, *shellUpdate);
  if (verify) {
    std::printf(
        "\nchecking the installed client (from the page cache)\n  orvn-launcher -verify %8.2f s\n"
        "  sha256sum -c          %8.2f s\n  ratio: %.2fx faster\n",
        *verifyOurs, *verifyShell, *verifyShell / *verifyOurs);
  }
  std::printf("\n(best of %d run%s each; the archive is served from the page cache, written data is flushed "
              "between runs)\n",
              runs, runs > 1 ? "s" : "");
  if (!options->keep) fs::remove_all(work);
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "update_bench: %s\n", e.what());
  return 1;
}
