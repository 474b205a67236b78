// Waiting for a launcher state in tests: polls the snapshot with a bound instead of
// sleeping for a guessed time.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace testing_support {

// Polls app.GetState() until `done` holds and returns that snapshot; after `bound`
// the test fails with the last snapshot's operation fields.
template <class App, class State = decltype(std::declval<App&>().GetState())>
State waitForState(App& app, const std::function<bool(const State&)>& done,
                   std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    State st = app.GetState();
    if (done(st)) return st;
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "state not reached; last: busy=" << st.Busy << " phase=" << st.Phase
                    << " checking=" << st.Checking << " game=" << st.GameRunning << " error=" << st.Error;
      return st;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace testing_support
