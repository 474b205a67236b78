// Entry of orvn-updater.
#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <vector>

#include "updater/updater.h"

int main(int argc, char** argv) {
  // Skips the program name when one is given. With argc 0, args stays empty.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = updater::parseCommandLine(argc > 0 ? argv[0] : "orvn-updater", args);
  // Help or bad flags: usage goes to stderr, with status 0 or 2.
  if (parsed.exitStatus) {
    std::fputs(parsed.diagnostics.c_str(), stderr);
    return *parsed.exitStatus;
  }
  updater::Settings settings;
  // The own path is looked up only when it will be removed after the run.
  if (parsed.options.cleanupSelf) settings.self = updater::ownExecutable();
  if (auto err = updater::run(parsed.options, settings)) {
    fmt::print(stderr, "Updater-Fehler: {}\n", err.text());
    return 1;
  }
  return 0;
}
