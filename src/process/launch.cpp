#include "process/launch.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/files.h"

extern char** environ;

namespace process {
namespace {

base::Error startError(const std::string& program, int errnum) {
  return base::pathError("start", program, errnum);
}

// Everything a start needs, made before any fork: between fork and exec nothing may
// allocate or take a lock another thread might have held.
struct Prepared {
  std::vector<std::string> argvStrings;
  std::vector<char*> argv;
  base::UniqueFd null;
  // The descriptor each of standard input, output and error becomes; -1: ours.
  std::array<int, 3> sources{-1, -1, -1};
  // Copies of the descriptors to hand on, numbered above any target, each with its target.
  std::vector<std::pair<base::UniqueFd, int>> remaps;
  // The environment when the caller adds to ours; empty: ours as it is.
  std::vector<std::string> envStrings;
  std::vector<char*> envp;
  char** environment() const { return envp.empty() ? environ : const_cast<char**>(envp.data()); }
};

// The first number that no remap target can take, so that copies never land on one.
constexpr int kFirstFreeFd = 10;

void prepareEnvironment(Prepared& p, const std::map<std::string, std::string>& extra) {
  if (extra.empty()) return;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (!extra.contains(std::string(entry.substr(0, entry.find('='))))) p.envStrings.emplace_back(entry);
  }
  for (const auto& [name, value] : extra) p.envStrings.push_back(name + "=" + value);
  for (auto& s : p.envStrings) p.envp.push_back(s.data());
  p.envp.push_back(nullptr);
}

base::Result<Prepared> prepare(const std::vector<std::string>& argv, const LaunchOptions& options) {
  Prepared p;
  p.argvStrings = argv;
  for (auto& s : p.argvStrings) p.argv.push_back(s.data());
  p.argv.push_back(nullptr);
  const Stream* streams[] = {&options.input, &options.output, &options.error};
  for (int target = 0; target < 3; ++target) {
    const Stream& s = *streams[target];
    if (s.kind == Stream::Kind::fd) p.sources[target] = s.fd;
    if (s.kind != Stream::Kind::null) continue;
    if (!p.null) p.null = base::UniqueFd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!p.null) return base::fail(startError(argv.front(), errno));
    p.sources[target] = p.null.get();
  }
  for (const auto& [fd, target] : options.fdsToRemap) {
    if (target < 3 || target >= kFirstFreeFd) return base::fail(startError(argv.front(), EBADF));
    base::UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, kFirstFreeFd));
    if (!copy) return base::fail(startError(argv.front(), errno));
    p.remaps.emplace_back(std::move(copy), target);
  }
  prepareEnvironment(p, options.environment);
  return p;
}

// posix_spawn's file actions and attributes, released on every way out.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    ::posix_spawnattr_destroy(&attr_);
    ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

base::Result<pid_t> startChild(Prepared& p, const LaunchOptions& options) {
  SpawnSetup setup;
  if (!options.workDir.empty()) ::posix_spawn_file_actions_addchdir_np(setup.actions(), options.workDir.c_str());
  for (int target = 0; target < 3; ++target) {
    if (p.sources[target] >= 0) ::posix_spawn_file_actions_adddup2(setup.actions(), p.sources[target], target);
  }
  for (const auto& [copy, target] : p.remaps) ::posix_spawn_file_actions_adddup2(setup.actions(), copy.get(), target);
  if (options.newSession) ::posix_spawnattr_setflags(setup.attr(), POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  const int rc = (options.searchPath ? ::posix_spawnp : ::posix_spawn)(&pid, p.argv[0], setup.actions(), setup.attr(),
                                                                       p.argv.data(), p.environment());
  if (rc != 0) return base::fail(startError(p.argvStrings.front(), rc));
  return pid;
}

// The paths a program name stands for, in the order a shell tries them.
std::vector<std::string> programPaths(const std::string& program, bool searchPath) {
  if (!searchPath || program.find('/') != std::string::npos) return {program};
  const char* env = std::getenv("PATH");
  std::string_view dirs = env != nullptr && *env != '\0' ? env : "/bin:/usr/bin";
  std::vector<std::string> paths;
  for (;;) {
    const auto colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    paths.push_back(std::string(dir.empty() ? "." : dir) + "/" + program);
    if (colon == std::string_view::npos) return paths;
    dirs.remove_prefix(colon + 1);
  }
}

// What the two forked processes of a released start tell the caller, each in one write
// (below PIPE_BUF, so never torn).
struct Report {
  enum Kind : int { started, failed } kind;
  int value;  // the process id, or the errno of the failed step
};

void report(int fd, Report r) {
  [[maybe_unused]] auto n = ::write(fd, &r, sizeof r);
}

// In the forked process that becomes the program; async-signal-safe calls only.
[[noreturn]] void becomeProgram(const Prepared& p, const std::vector<const char*>& paths, const std::string& workDir,
                                int reportFd) {
  for (int target = 0; target < 3; ++target) {
    if (p.sources[target] >= 0 && ::dup2(p.sources[target], target) < 0) {
      report(reportFd, {Report::failed, errno});
      ::_exit(127);
    }
  }
  for (const auto& [copy, target] : p.remaps) {
    if (::dup2(copy.get(), target) < 0) {
      report(reportFd, {Report::failed, errno});
      ::_exit(127);
    }
  }
  if (!workDir.empty() && ::chdir(workDir.c_str()) != 0) {
    report(reportFd, {Report::failed, errno});
    ::_exit(127);
  }
  // As a shell searches: a later directory may hold the program, but a refusal seen on
  // the way is what counts when none does.
  int err = ENOENT;
  for (const char* path : paths) {
    ::execve(path, p.argv.data(), p.environment());
    if (errno != EACCES && errno != ENOENT && errno != ENOTDIR) {
      err = errno;
      break;
    }
    if (err != EACCES) err = errno;
  }
  report(reportFd, {Report::failed, err});
  ::_exit(127);
}

// Double fork: the intermediate process opens the new session and ends at once, so the
// program is adopted by the system, survives our end and is reaped by its new parent. A
// close-on-exec pipe carries the program's id and any failure back; its end of file means
// the program runs.
base::Result<pid_t> startReleased(const Prepared& p, const LaunchOptions& options) {
  const std::string& program = p.argvStrings.front();
  const std::vector<std::string> pathStrings = programPaths(program, options.searchPath);
  std::vector<const char*> paths;
  for (const auto& s : pathStrings) paths.push_back(s.c_str());

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::fail(startError(program, errno));
  base::UniqueFd readEnd(fds[0]);
  base::UniqueFd writeEnd(fds[1]);
  // Above every remap target, so that handing a descriptor on cannot replace it.
  if (!p.remaps.empty()) {
    writeEnd = base::UniqueFd(::fcntl(fds[1], F_DUPFD_CLOEXEC, kFirstFreeFd));
    if (!writeEnd) return base::fail(startError(program, errno));
    fds[1] = writeEnd.get();
  }

  // Some runtimes flush stdio even in _exit; a child ending without exec would then write
  // our buffered output a second time.
  std::fflush(nullptr);
  const pid_t middle = ::fork();
  if (middle < 0) return base::fail(startError(program, errno));
  if (middle == 0) {
    if (options.newSession) ::setsid();
    const pid_t child = ::fork();
    if (child == 0) becomeProgram(p, paths, options.workDir, fds[1]);
    report(fds[1], child > 0 ? Report{Report::started, child} : Report{Report::failed, errno});
    ::_exit(0);
  }
  writeEnd = base::UniqueFd();
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }

  pid_t pid = 0;
  int failure = 0;
  for (;;) {
    Report r{};
    const ssize_t n = ::read(readEnd.get(), &r, sizeof r);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(startError(program, errno));
    if (n != sizeof r) break;
    if (r.kind == Report::started) pid = r.value;
    if (r.kind == Report::failed) failure = r.value;
  }
  if (failure != 0) return base::fail(startError(program, failure));
  if (pid <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return base::fail(startError(program, ECHILD));
  return pid;
}

}  // namespace

base::Result<pid_t> launch(const std::vector<std::string>& argv, const LaunchOptions& options) {
  if (argv.empty()) return base::fail(base::Error("kein Programm zum Starten"));
  auto prepared = prepare(argv, options);
  if (!prepared) return base::fail(prepared.error());
  return options.mode == Mode::released ? startReleased(*prepared, options) : startChild(*prepared, options);
}

}  // namespace process
