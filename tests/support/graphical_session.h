// A private X display (Xvfb) and session bus for tests that open real windows, and
// the child processes such tests start. Everything started here ends with its owner.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/run_process.h"
#include "support/temp_dir.h"

extern char** environ;

namespace testing_support {

// A program started in the background. Its output goes to a file; the destructor
// ends it (SIGTERM, then SIGKILL) unless it was waited for.
class Spawned {
 public:
  // `env` entries set (value) or remove (nullopt) variables of this process's
  // environment. When `reportFd` is set, the child's descriptor 3 is the write end
  // of a pipe whose read end is returned by reportFd() (for -displayfd and friends).
  Spawned(std::vector<std::string> argv, const std::string& outputFile,
          const std::map<std::string, std::optional<std::string>>& env = {}, bool report = false) {
    std::vector<std::string> envStrings = environmentWith(env);
    std::vector<char*> envp, args;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    for (auto& s : argv) args.push_back(s.data());
    args.push_back(nullptr);

    std::string program = argv[0];
    if (program.find('/') == std::string::npos) {
      const char* pathVar = std::getenv("PATH");
      std::string dirs = pathVar ? pathVar : "/usr/bin:/bin";
      for (std::size_t at = 0; at <= dirs.size();) {
        std::size_t colon = dirs.find(':', at);
        if (colon == std::string::npos) colon = dirs.size();
        std::string candidate = dirs.substr(at, colon - at) + "/" + argv[0];
        if (::access(candidate.c_str(), X_OK) == 0) {
          program = candidate;
          break;
        }
        at = colon + 1;
      }
    }
    int pipeFds[2] = {-1, -1};
    if (report && ::pipe2(pipeFds, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2";
    const int out = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const pid_t parent = ::getpid();
    // fork rather than posix_spawn: the child must die with the test (PR_SET_PDEATHSIG),
    // or a test that crashes would leave a display and a bus behind. Only
    // async-signal-safe calls follow in the child.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      // dup2 onto itself would keep close-on-exec; move everything out of the way first.
      const int in = ::fcntl(::open("/dev/null", O_RDONLY | O_CLOEXEC), F_DUPFD_CLOEXEC, 10);
      const int log = ::fcntl(out, F_DUPFD_CLOEXEC, 10);
      const int rep = report ? ::fcntl(pipeFds[1], F_DUPFD_CLOEXEC, 10) : -1;
      ::dup2(in, 0);
      ::dup2(log, 1);
      ::dup2(log, 2);
      if (report) ::dup2(rep, 3);
      ::execve(program.c_str(), args.data(), envp.data());
      ::_exit(127);
    }
    if (pid_ < 0) ADD_FAILURE() << "cannot start " << argv[0];
    if (out >= 0) ::close(out);
    if (report) {
      ::close(pipeFds[1]);
      reportFd_ = pipeFds[0];
    }
  }
  ~Spawned() {
    if (reportFd_ >= 0) ::close(reportFd_);
    stop();
  }
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;

  pid_t pid() const { return pid_; }
  int reportFd() const { return reportFd_; }

  // Reads one line from the report pipe, waiting at most `bound`.
  std::string reportLine(std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    std::string line;
    const auto end = std::chrono::steady_clock::now() + bound;
    ::fcntl(reportFd_, F_SETFL, O_NONBLOCK);
    while (std::chrono::steady_clock::now() < end) {
      char c;
      ssize_t n = ::read(reportFd_, &c, 1);
      if (n == 1) {
        if (c == '\n') return line;
        line += c;
      } else if (n == 0) {
        break;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    return line;
  }

  // The exit status once the program ended within `bound`; nullopt otherwise or
  // when a signal ended it.
  std::optional<int> waitExit(std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (pid_ > 0) {
      int status = 0;
      pid_t got = ::waitpid(pid_, &status, WNOHANG);
      if (got == pid_) {
        pid_ = -1;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        return std::nullopt;
      }
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }
  bool running() { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    if (!waitExit(std::chrono::seconds(5)) && pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int reportFd_ = -1;
};

// An X display of its own and a session bus of its own, named in this process's
// environment (DISPLAY, DBUS_SESSION_BUS_ADDRESS) for everything it starts.
class GraphicalSession {
 public:
  GraphicalSession() {
    xvfb_.emplace(std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten",
                                           "tcp", "-noreset"},
                  (dir_ / "xvfb.log").string(), std::map<std::string, std::optional<std::string>>{}, true);
    const std::string display = xvfb_->reportLine();
    if (display.empty()) {
      ADD_FAILURE() << "Xvfb did not start";
      return;
    }
    ::setenv("DISPLAY", (":" + display).c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    bus_.emplace(std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3",
                                          "--address=unix:path=" + (dir_ / "bus").string()},
                 (dir_ / "dbus.log").string(), std::map<std::string, std::optional<std::string>>{}, true);
    const std::string address = bus_->reportLine();
    if (address.empty()) {
      ADD_FAILURE() << "dbus-daemon did not start";
      return;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    // The accessibility bus would outlive the session bus it was started on.
    ::setenv("NO_AT_BRIDGE", "1", 1);
  }
  ~GraphicalSession() {
    bus_.reset();
    xvfb_.reset();
  }

  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::optional<Spawned> xvfb_;
  std::optional<Spawned> bus_;
};

}  // namespace testing_support
