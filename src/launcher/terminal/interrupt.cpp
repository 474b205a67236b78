#include "launcher/terminal/interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace launcher {
namespace {

// What the handler may touch: a counter and a pipe, both async-signal-safe.
std::atomic<int> gWriteFd{-1};
std::atomic<int> gSignals{0};
struct sigaction gOldInt, gOldTerm;

constexpr char kSignalled = 's';
constexpr char kStop = 'q';
constexpr char kCancelNotice[] = "\nAbbruch angefordert, räume auf ... (erneut Strg+C beendet sofort)\n";

void onSignal(int) {
  if (gSignals.fetch_add(1) > 0) ::_exit(130);
  const int saved = errno;
  const char b = kSignalled;
  (void)!::write(gWriteFd.load(), &b, 1);
  errno = saved;
}

}  // namespace

InterruptCancels::InterruptCancels(base::CancelFunc cancel) : cancel_(std::move(cancel)) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;  // without the pipe the signals keep their default
  readFd_ = fds[0];
  gWriteFd = fds[1];
  gSignals = 0;
  watcher_ = std::thread([this] {
    char b = 0;
    ssize_t n;
    do n = ::read(readFd_, &b, 1);
    while (n < 0 && errno == EINTR);
    if (n == 1 && b == kSignalled) {
      (void)!::write(STDERR_FILENO, kCancelNotice, sizeof kCancelNotice - 1);
      cancel_();
    }
  });
  struct sigaction sa {};
  sa.sa_handler = &onSignal;
  sigemptyset(&sa.sa_mask);
  // Restarted calls: a read of the console or a wait elsewhere must not fail with EINTR.
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &gOldInt);
  ::sigaction(SIGTERM, &sa, &gOldTerm);
}

InterruptCancels::~InterruptCancels() {
  if (readFd_ < 0) return;
  ::sigaction(SIGINT, &gOldInt, nullptr);
  ::sigaction(SIGTERM, &gOldTerm, nullptr);
  const int writeFd = gWriteFd.exchange(-1);
  // Wakes the watcher if no signal came; after a signal it has ended already.
  const char b = kStop;
  (void)!::write(writeFd, &b, 1);
  watcher_.join();
  ::close(writeFd);
  ::close(readFd_);
}

}  // namespace launcher
