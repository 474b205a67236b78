// Runs a real program on a pseudo-terminal, so that it sees a terminal on standard input
// and output, as a player at a console would. Standard error goes to a separate pipe.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace testing_support {

class PtyProcess {
 public:
  // `env` entries are set (a value) or removed (nullopt) on top of this process's environment.
  PtyProcess(std::vector<std::string> argv, const std::map<std::string, std::optional<std::string>>& env) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (auto eq = kv.find('='); eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) {
      if (v) vars[k] = *v; else vars.erase(k);
    }
    for (const auto& [k, v] : vars) envStrings_.push_back(k + "=" + v);
    argvStrings_ = std::move(argv);
    std::vector<char*> args, envp;
    for (auto& s : argvStrings_) args.push_back(s.data());
    args.push_back(nullptr);
    for (auto& s : envStrings_) envp.push_back(s.data());
    envp.push_back(nullptr);

    int errPipe[2];
    if (::pipe2(errPipe, O_CLOEXEC) != 0) return;
    // Only async-signal-safe calls after the fork: the test process has threads.
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      // The program leads the terminal's session here, where a player's shell would. When
      // it ends, the kernel hangs up the session, which would kill what it started (the
      // game) before that could run; a shell session does not do that to its jobs.
      ::signal(SIGHUP, SIG_IGN);
      ::dup2(errPipe[1], 2);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    ::close(errPipe[1]);
    err_ = errPipe[0];
  }

  ~PtyProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      int status;
      ::waitpid(pid_, &status, 0);
    }
    if (master_ >= 0) ::close(master_);
    if (err_ >= 0) ::close(err_);
  }

  // Reads output until it contains `text` (true) or the time is up (false).
  bool readUntil(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out_.find(text, searched_) == std::string::npos) {
      if (!pump(deadline)) return out_.find(text, searched_) != std::string::npos;
    }
    searched_ = out_.find(text, searched_) + text.size();
    return true;
  }

  void type(const std::string& text) { (void)!::write(master_, text.data(), text.size()); }

  // Reads everything until the program ends; its exit status, or -1 on time-out or signal.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pump(deadline)) {
    }
    int status = 0;
    for (;;) {
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) break;
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      ::usleep(10000);
    }
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  const std::string& output() const { return out_; }
  const std::string& errors() const { return errText_; }

 private:
  // One round of reading; false once both streams are closed or the time is up.
  bool pump(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || (master_ < 0 && err_ < 0)) return false;
    pollfd fds[2] = {{master_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(std::min<long>(left.count(), 100))) <= 0) return true;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? out_ : errText_).append(buf, static_cast<std::size_t>(n));
      } else {
        // EIO on the master: the terminal's last user has gone.
        ::close(fds[i].fd);
        (i == 0 ? master_ : err_) = -1;
      }
    }
    return true;
  }

  std::vector<std::string> argvStrings_, envStrings_;
  pid_t pid_ = -1;
  int master_ = -1, err_ = -1;
  bool exited_ = false;
  std::string out_, errText_;
  std::size_t searched_ = 0;
};

}  // namespace testing_support
