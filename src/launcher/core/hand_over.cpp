#include "launcher/core/hand_over.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "process/hand_over.h"

namespace launcher {

HandOver HandOver::takeFromEnvironment() {
  namespace ho = process::hand_over;
  HandOver h;
  const char* value = std::getenv(ho::kEnvName);
  if (value == nullptr) return h;
  const std::string_view text(value);
  h.startedByUpdater_ = true;
  int fd = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
  ::unsetenv(ho::kEnvName);
  struct stat st;
  if (ec != std::errc() || end != text.data() + text.size() || fd < 3 || ::fstat(fd, &st) != 0 ||
      !S_ISFIFO(st.st_mode)) {
    return h;
  }
  // Games and tools we start must not hold the updater's channel open.
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return h;
  h.channel_ = base::UniqueFd(fd);
  return h;
}

void HandOver::confirm() {
  if (!channel_) return;
  // An updater that is gone answers with SIGPIPE, which must not end the launcher: held
  // back for the write and taken off again.
  sigset_t pipe, previous;
  ::sigemptyset(&pipe);
  ::sigaddset(&pipe, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe, &previous);
  const std::string_view word = process::hand_over::kTookOver;
  ssize_t n;
  do {
    n = ::write(channel_.get(), word.data(), word.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno == EPIPE && !::sigismember(&previous, SIGPIPE)) {
    const timespec now{};
    (void)::sigtimedwait(&pipe, nullptr, &now);
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  channel_ = base::UniqueFd();
}

}  // namespace launcher
