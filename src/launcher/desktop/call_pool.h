// A few worker threads with a bounded queue, for calls that arrive faster than
// they may each get a thread of their own.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace launcher::desktop {

// Runs tasks on at most `workers` threads, started as tasks arrive and kept
// until close. At most `queued` tasks wait for a free worker; beyond that, and
// when not a single thread can be started, trySubmit refuses and the caller
// answers for the task itself. Any thread may submit; close must not be called
// from one of the pool's tasks. The owner cancels whatever the tasks wait on
// before it calls close (or destroys the pool).
class CallPool {
 public:
  CallPool(std::size_t workers, std::size_t queued) : maxWorkers_(workers), maxQueued_(queued) {}
  ~CallPool() { close(); }
  CallPool(const CallPool&) = delete;
  CallPool& operator=(const CallPool&) = delete;

  // False when the task was not taken; it is then destroyed without running.
  [[nodiscard]] bool trySubmit(std::function<void()> task) EXCLUDES(mu_);

  // Runs every task already queued, waits for all of them and ends the workers.
  // Tasks submitted afterwards are refused.
  void close() EXCLUDES(mu_);

 private:
  void work() EXCLUDES(mu_);

  const std::size_t maxWorkers_;
  const std::size_t maxQueued_;
  base::Mutex mu_;
  std::condition_variable_any wake_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
  std::size_t idle_ GUARDED_BY(mu_) = 0;
  bool closing_ GUARDED_BY(mu_) = false;
};

}  // namespace launcher::desktop
