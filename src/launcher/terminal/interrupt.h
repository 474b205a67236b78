// Ctrl-C and SIGTERM as a cancellation of the terminal run, so its cleanups still run.
#pragma once

#include <thread>

#include "base/context.h"

namespace launcher {

// While it exists, the first SIGINT or SIGTERM calls `cancel` (once), so the work in
// progress stops at its next check and removes what it created; a second one ends the
// process at once with status 130, and what it leaves is swept at the next run.
// Construct and destroy it on the main thread; `cancel` runs on a watcher thread of its
// own, since a signal handler may not take the context's lock. The previous handlers
// are restored on destruction. One at a time per process.
class InterruptCancels {
 public:
  explicit InterruptCancels(base::CancelFunc cancel);
  ~InterruptCancels();
  InterruptCancels(const InterruptCancels&) = delete;
  InterruptCancels& operator=(const InterruptCancels&) = delete;

 private:
  base::CancelFunc cancel_;
  int readFd_ = -1;
  std::thread watcher_;
};

}  // namespace launcher
