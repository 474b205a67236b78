// Test helpers: stand-in launchers that record how they were started, in real folders.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/wait_state.h"

namespace updater::fakes {

namespace fs = std::filesystem;

// What a stand-in launcher does once it has recorded its start.
enum class Then {
  // Says on the hand-over channel, when it was given one, that it owns the window, and ends.
  takesOver,
  // Ends at once with exit status 1, saying nothing.
  fails,
  // Keeps the channel open and says nothing until killed.
  hangs,
};

inline constexpr fs::perms kExecutable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec;

// A shell script that appends "<tag>" and then each argument, each ended by a NUL byte and
// the whole start by a line break, to `record`. One line per start, so tests see how often
// and which launcher ran.
inline void writeFakeLauncher(const fs::path& path, const std::string& tag, const fs::path& record,
                              fs::perms perms = kExecutable, Then then = Then::takesOver) {
  fs::create_directories(path.parent_path());
  std::ofstream script(path);
  script << "#!/bin/sh\n"
         << "{ printf '%s\\0' '" << tag << "' \"$@\"; echo; } >> '" << record.string() << "'\n";
  switch (then) {
    case Then::takesOver:
      script << "[ -z \"$ORVN_HANDOVER_FD\" ] || printf 'primary\\n' >&\"$ORVN_HANDOVER_FD\"\n";
      break;
    case Then::fails:
      script << "exit 1\n";
      break;
    case Then::hangs:
      script << "exec sleep 600\n";
      break;
  }
  script.close();
  fs::permissions(path, perms);
}

// A bundle folder whose inner executable is a fake launcher.
inline void writeFakeBundle(const fs::path& bundle, const std::string& tag, const fs::path& record,
                            Then then = Then::takesOver) {
  writeFakeLauncher(bundle / "Contents" / "MacOS" / "orvn-launcher", tag, record, kExecutable, then);
}

// Every start recorded so far: the tag followed by the arguments.
inline std::vector<std::vector<std::string>> readStarts(const fs::path& record) {
  std::vector<std::vector<std::string>> starts;
  std::ifstream in(record, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (in.eof()) break;  // a start still being written
    std::vector<std::string> fields;
    std::istringstream fieldStream(line);
    std::string field;
    while (std::getline(fieldStream, field, '\0')) fields.push_back(field);
    starts.push_back(std::move(fields));
  }
  return starts;
}

// Released launchers run on their own; give them a generous while to leave their trace.
inline std::vector<std::vector<std::string>> awaitStarts(const fs::path& record, std::size_t count,
                                                         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::vector<std::vector<std::string>> starts;
  testing_support::waitUntil(
      [&] {
        starts = readStarts(record);
        return starts.size() >= count;
      },
      limit, std::chrono::milliseconds(10));
  return starts;
}

inline std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace updater::fakes
