// Runs test code in a network namespace of its own, for failures that must not reach
// a real network (an unknown name would otherwise be asked of the real name server).
#pragma once

#include <sched.h>

#include <functional>
#include <thread>

namespace testing_support {

// Runs `body` on a new thread that first moves into a fresh network namespace, where
// only a downed loopback interface exists; threads it starts inherit the namespace.
// False when no namespace could be made (it needs CAP_SYS_ADMIN); `body` did not run.
inline bool runIsolatedFromNetwork(const std::function<void()>& body) {
  bool isolated = false;
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) return;
    isolated = true;
    body();
  }).join();
  return isolated;
}

}  // namespace testing_support
