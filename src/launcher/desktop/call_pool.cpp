/*
 * Workers start lazily under one mutex: trySubmit adds a thread only when waiting tasks would
 * outnumber idle workers, and each worker pops tasks until close sets closing_ and the queue is
 * empty.
 */
#include "launcher/desktop/call_pool.h"

#include <system_error>

namespace launcher::desktop {

bool CallPool::trySubmit(std::function<void()> task) {
  base::MutexLock lock(mu_);
  if (closing_ || queue_.size() >= maxQueued_) return false;
  // Counted before the push: with idle_ 1 and an empty queue no thread starts; with one task still
  // waiting, 1 <= 1 starts another.
  if (idle_ <= queue_.size() && threads_.size() < maxWorkers_) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // Out of threads for now: the workers there are still serve the queue.
      if (threads_.empty()) return false;
    }
  }
  queue_.push_back(std::move(task));
  wake_.notify_one();
  return true;
}

void CallPool::work() {
  while (true) {
    std::function<void()> task;
    {
      base::MutexLock lock(mu_);
      ++idle_;
      while (queue_.empty() && !closing_) wake_.wait(mu_);
      --idle_;
      if (queue_.empty()) return;  // closing, and nothing left to run
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

void CallPool::close() {
  std::vector<std::thread> threads;
  {
    base::MutexLock lock(mu_);
    closing_ = true;
    threads.swap(threads_);
    wake_.notify_all();
  }
  for (auto& t : threads) t.join();
}

}  // namespace launcher::desktop
