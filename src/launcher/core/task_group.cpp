#include "launcher/core/task_group.h"

namespace launcher {

void TaskGroup::go(std::function<void()> task) {
  std::vector<std::thread> reap;
  {
    base::MutexLock lock(mu_);
    reap.swap(finished_);
    std::uint64_t id = next_++;
    // The thread object is stored before the task can look it up at its end,
    // because the task needs mu_ for that and go holds it.
    running_.emplace(id, std::thread([this, id, task = std::move(task)] {
                       task();
                       base::MutexLock lock(mu_);
                       auto it = running_.find(id);
                       finished_.push_back(std::move(it->second));
                       running_.erase(it);
                       ended_.notify_all();
                     }));
  }
  // These threads are past their last access to the group; joining is quick.
  for (auto& t : reap) t.join();
}

void TaskGroup::wait() {
  for (;;) {
    std::vector<std::thread> joinable;
    {
      base::MutexLock lock(mu_);
      while (finished_.empty() && !running_.empty()) ended_.wait(mu_);
      if (finished_.empty()) return;  // nothing runs and nothing is left to join
      joinable.swap(finished_);
    }
    for (auto& t : joinable) t.join();
  }
}

}  // namespace launcher
