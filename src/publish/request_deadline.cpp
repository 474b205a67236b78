#include "publish/request_deadline.h"

#include <sys/socket.h>

#include <algorithm>
#include <vector>

namespace publish {

RequestDeadlines::RequestDeadlines(Clock::duration limit, std::function<void(const std::string&)> onCut)
    : limit_(limit),
      // Fine enough that a deadline is kept to a tenth, coarse enough to cost nothing.
      tick_(std::clamp<Clock::duration>(limit / 10, std::chrono::milliseconds(50), std::chrono::seconds(1))),
      onCut_(std::move(onCut)),
      watcher_([this](std::stop_token stop) { watch(stop); }) {}

RequestDeadlines::~RequestDeadlines() {
  watcher_.request_stop();
  watcher_.join();
}

void RequestDeadlines::opened(const void* conn, int fd, std::string remote) {
  base::MutexLock lock(mu_);
  connections_[conn] = Pending{fd, std::move(remote), true, Clock::now() + limit_};
}

void RequestDeadlines::arrived(const void* conn) {
  base::MutexLock lock(mu_);
  if (auto it = connections_.find(conn); it != connections_.end()) it->second.running = false;
}

void RequestDeadlines::answered(const void* conn) {
  base::MutexLock lock(mu_);
  if (auto it = connections_.find(conn); it != connections_.end()) {
    it->second.running = true;
    it->second.due = Clock::now() + limit_;
  }
}

void RequestDeadlines::closed(const void* conn) {
  base::MutexLock lock(mu_);
  connections_.erase(conn);
}

void RequestDeadlines::watch(std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::vector<std::string> cut;
    {
      base::MutexLock lock(mu_);
      wake_.wait_for(mu_, stop, tick_, [] { return false; });
      const auto now = Clock::now();
      for (auto& [conn, c] : connections_) {
        if (!c.running || c.due > now) continue;
        // Under the lock: closed() cannot return, nor the owner close the socket, meanwhile.
        ::shutdown(c.fd, SHUT_RDWR);
        c.running = false;
        cut.push_back(c.remote);
      }
    }
    for (const auto& remote : cut) onCut_(remote);
  }
}

}  // namespace publish
