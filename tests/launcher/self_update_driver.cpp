// The launcher's side of a self-update in a process of its own, so that the real
// updater can wait for it to end: checks, updates the launcher and quits when asked.
// Usage: self_update_driver <launcher executable> <user config folder> <manifest URL> [args...]
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "launcher/core/app.h"

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  launcher::options opts;
  opts.manifestURL = argv[3];
  opts.manifestExplicit = true;
  auto app = launcher::newApp({}, argv[1], argv[2], opts);
  app->setCommandLine(std::vector<std::string>(argv + 4, argv + argc));

  std::mutex mu;
  std::condition_variable cv;
  bool quit = false;
  app->setWindowHooks(
      [&] {
        std::lock_guard lock(mu);
        quit = true;
        cv.notify_all();
      },
      nullptr);
  if (auto err = app->CheckUpdates()) return std::fprintf(stderr, "%s\n", err.text().c_str()), 1;
  while (app->GetState().Checking) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (auto err = app->UpdateLauncher()) return std::fprintf(stderr, "%s\n", err.text().c_str()), 1;
  for (;;) {
    {
      std::unique_lock lock(mu);
      if (cv.wait_for(lock, std::chrono::milliseconds(5), [&] { return quit; })) return 0;
    }
    const auto st = app->GetState();
    if (st.Busy == launcher::OperationKind::None) return std::fprintf(stderr, "%s\n", st.Error.c_str()), 1;
  }
}
