// Background tasks owned by one object, so that none outlives the state it touches.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace launcher {

// Runs functions on threads of their own and joins them.
//
// Any thread may call go; wait must not be called from one of the group's tasks (it
// would wait for itself). `mu_` guards the bookkeeping only and is never held while
// a task runs or a thread is joined. Threads that have finished are joined at the
// next go, so a long session does not pile up exited threads. The owner cancels
// whatever the tasks wait on before it calls wait (or destroys the group).
class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void go(std::function<void()> task) EXCLUDES(mu_);
  // Returns once every task has ended, including tasks started meanwhile.
  void wait() EXCLUDES(mu_);

 private:
  base::Mutex mu_;
  std::condition_variable_any ended_;
  std::uint64_t next_ GUARDED_BY(mu_) = 0;
  std::map<std::uint64_t, std::thread> running_ GUARDED_BY(mu_);
  std::vector<std::thread> finished_ GUARDED_BY(mu_);
};

}  // namespace launcher
