// Waiting in tests: polls a condition or the launcher's snapshot with a bound instead of
// sleeping for a guessed time.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace testing_support {

// Polls `done` every `every` until it holds; false when `bound` passed first.
template <class Pred>
bool waitUntil(Pred&& done, std::chrono::milliseconds bound = std::chrono::seconds(20),
               std::chrono::milliseconds every = std::chrono::milliseconds(2)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(every);
  }
}

// Polls app.GetState() until `done` holds and returns that snapshot; after `bound`
// the test fails with the last snapshot's operation fields.
template <class App, class State = decltype(std::declval<App&>().GetState())>
State waitForState(App& app, const std::function<bool(const State&)>& done,
                   std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  State st;
  if (!waitUntil([&] { return done(st = app.GetState()); }, bound)) {
    ADD_FAILURE() << "state not reached; last: busy=" << st.Busy << " phase=" << st.Phase << " checking=" << st.Checking
                  << " game=" << st.GameRunning << " error=" << st.Error;
  }
  return st;
}

}  // namespace testing_support
