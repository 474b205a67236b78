// When the window loads its page again after the page's process died.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

namespace launcher::desktop {

// Reloads in a row after which a crashing page is given up on.
inline constexpr int kMaxCrashReloads = 3;
// How long a loaded page must have run for its next crash to count as the first.
inline constexpr std::chrono::seconds kPageRunsWell{30};

// Counts the reloads after crashes of one window's page. A page that keeps
// crashing soon after loading is reloaded kMaxCrashReloads times and then left
// alone; one that ran kPageRunsWell before it crashed is reloaded again, however
// often that has happened before. Main thread only.
class CrashReloads {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit CrashReloads(Clock now = std::chrono::steady_clock::now) : now_(std::move(now)) {}

  // The page has finished loading.
  void loaded() { loadedAt_ = now_(); }
  // The page's process died; whether to load the page again.
  bool reloadAfterCrash();

 private:
  Clock now_;
  std::optional<std::chrono::steady_clock::time_point> loadedAt_;
  int reloads_ = 0;
};

}  // namespace launcher::desktop
