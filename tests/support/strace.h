// Stopping a real process at an exact system call, with Debian's strace.
#pragma once

#include <filesystem>
#include <fstream>
#include <span>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace testing_support {

inline constexpr char kStrace[] = "/usr/bin/strace";

inline bool haveStrace() { return std::filesystem::exists(kStrace); }

// The command prefix that records every call of `calls` made by the program and its
// children into `log`. `extra` adds options, such as an injected error.
inline std::vector<std::string> straceRecord(const std::filesystem::path& log, std::span<const char* const> calls,
                                             const std::vector<std::string>& extra = {}) {
  std::string set;
  for (const char* call : calls) set += std::string(set.empty() ? "" : ",") + call;
  std::vector<std::string> prefix = {kStrace, "-f", "-qq", "-o", log.string(), "-e", "trace=" + set};
  prefix.insert(prefix.end(), extra.begin(), extra.end());
  return prefix;
}

// How often each of `calls` appears in a log written by straceRecord.
inline std::map<std::string, int> straceCounts(const std::filesystem::path& log,
                                               std::span<const char* const> calls) {
  std::map<std::string, int> counts;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    for (const char* call : calls) {
      if (line.find(std::string(" ") + call + "(") != std::string::npos) ++counts[call];
    }
  }
  return counts;
}

// The command prefix that kills the program with SIGKILL on entry to the `n`th `call`,
// before the call takes effect. strace counts per thread, so the first thread that reaches
// its `n`th such call ends the whole process.
inline std::vector<std::string> straceKillAt(const std::string& call, int n, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> prefix = {kStrace, "-f", "-qq", "-o", "/dev/null",
                                     "-e", "inject=" + call + ":signal=SIGKILL:when=" + std::to_string(n)};
  prefix.insert(prefix.end(), extra.begin(), extra.end());
  return prefix;
}

// The two ways a swap can go: with the atomic exchange, and on a file system that refuses
// it, which strace stands in for by failing every exchange with EINVAL. `extra` goes to
// straceRecord and straceKillAt.
struct SwapMode {
  const char* name;
  std::vector<std::string> extra;
};

inline std::vector<SwapMode> swapModes() {
  return {{"exchange", {}}, {"without exchange", {"-e", "inject=renameat2:error=EINVAL"}}};
}

}  // namespace testing_support
