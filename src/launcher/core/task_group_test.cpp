/*
 * Checks that wait and the destructor join every task, including tasks that tasks start.
 */
#include "launcher/core/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace launcher {
namespace {

TEST(TaskGroup, WaitJoinsTasksAndTheTasksTheyStart) {
  std::atomic<int> done = 0;
  TaskGroup group;
  for (int i = 0; i < 8; ++i) {
    group.go([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // Started from inside a running task, so wait must also cover tasks added while it waits.
      group.go([&] { ++done; });
      ++done;
    });
  }
  group.wait();
  // 8 outer tasks plus the 8 they start.
  EXPECT_EQ(done, 16);
  // The group stays usable after a wait.
  group.go([&] { ++done; });
  group.wait();
  EXPECT_EQ(done, 17);
}

TEST(TaskGroup, DestructorJoins) {
  std::atomic<bool> ended = false;
  {
    TaskGroup group;
    group.go([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ended = true;
    });
  }
  // Holds only because the destructor waits for the sleeping task.
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace launcher
