// Closes connections whose request has not fully arrived in time, however slowly it trickles in.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <string>
#include <thread>
#include <unordered_map>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace publish {

// An idle timeout is reset by every byte, so a client that sends one header line now
// and then holds its connection for ever, and enough of them hold every connection the
// server has. This gives each request an absolute deadline instead: from the
// connection's start, or on a kept-alive connection from the end of the previous
// answer, until the request has fully arrived. A connection past it is shut down
// (never closed: the socket stays its owner's) and its owner then sees the end of the
// stream and closes it.
//
// Called from the server library's threads; a thread of its own watches the
// deadlines. Every member locks `mu_` itself.
class RequestDeadlines {
 public:
  using Clock = std::chrono::steady_clock;

  // `onCut` hears the peer address of each connection shut down, outside the lock.
  RequestDeadlines(Clock::duration limit, std::function<void(const std::string& remote)> onCut);
  ~RequestDeadlines();  // stops and joins the watching thread
  RequestDeadlines(const RequestDeadlines&) = delete;
  RequestDeadlines& operator=(const RequestDeadlines&) = delete;

  // A new connection `conn` on socket `fd` from `remote`: its first request's time starts.
  void opened(const void* conn, int fd, std::string remote) EXCLUDES(mu_);
  // The request on `conn` has fully arrived: no deadline until the next one starts.
  void arrived(const void* conn) EXCLUDES(mu_);
  // The answer on `conn` is complete: the next request's time starts.
  void answered(const void* conn) EXCLUDES(mu_);
  // The owner is about to close `conn`'s socket: it is never touched here again. The
  // owner must say so before the close, or the number could name another file by then.
  void closed(const void* conn) EXCLUDES(mu_);

 private:
  struct Pending {
    int fd = -1;
    std::string remote;
    bool running = false;  // whether `due` counts
    Clock::time_point due;
  };

  void watch(std::stop_token stop) EXCLUDES(mu_);

  const Clock::duration limit_;
  const Clock::duration tick_;
  const std::function<void(const std::string&)> onCut_;
  base::Mutex mu_;
  std::unordered_map<const void*, Pending> connections_ GUARDED_BY(mu_);
  std::condition_variable_any wake_;
  std::jthread watcher_;  // last: started once everything it reads exists, stopped first
};

}  // namespace publish
