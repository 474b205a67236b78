#include "launcher/terminal/interrupt.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "support/child_process.h"

namespace launcher {
namespace {

using testing_support::inChild;

using namespace std::chrono_literals;

bool handlerIsDefault(int sig) {
  struct sigaction now {};
  ::sigaction(sig, nullptr, &now);
  return now.sa_handler == SIG_DFL;
}

// Each case runs in a child of its own, so the signals really arrive at a process and the
// second one can end it.
TEST(InterruptCancels, FirstSignalCancelsSecondEndsAtOnce) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    const int status = inChild([sig] {
      auto [ctx, cancel] = base::withCancel(base::Context::background());
      InterruptCancels interrupts(cancel);
      ::raise(sig);
      if (!ctx.waitFor(10s)) ::_exit(2);  // the run's context was not cancelled
      ::raise(sig);
      ::_exit(3);  // still alive after the second signal
    });
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 130);
  }
}

TEST(InterruptCancels, OnlyWhileItExists) {
  const int status = inChild([] {
    {
      auto [ctx, cancel] = base::withCancel(base::Context::background());
      InterruptCancels interrupts(cancel);
      if (handlerIsDefault(SIGINT)) ::_exit(4);
    }
    // Nothing came: the context lives on, and the signals are back to their default.
    if (!handlerIsDefault(SIGINT) || !handlerIsDefault(SIGTERM)) ::_exit(5);
    ::raise(SIGTERM);
    ::_exit(6);
  });
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

}  // namespace
}  // namespace launcher
