#include "launcher/core/task_group.h"

namespace launcher {

void TaskGroup::go(std::function<void()> task) {
  std::vector<std::thread> reap;
  {
    std::lock_guard lock(mu_);
    reap.swap(finished_);
    std::uint64_t id = next_++;
    // The thread object is stored before the task can look it up at its end,
    // because the task needs mu_ for that and go holds it.
    running_.emplace(id, std::thread([this, id, task = std::move(task)] {
                       task();
                       std::lock_guard lock(mu_);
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
  std::unique_lock lock(mu_);
  while (!running_.empty() || !finished_.empty()) {
    if (finished_.empty()) {
      ended_.wait(lock);
      continue;
    }
    std::vector<std::thread> joinable;
    joinable.swap(finished_);
    lock.unlock();
    for (auto& t : joinable) t.join();
    lock.lock();
  }
}

}  // namespace launcher
