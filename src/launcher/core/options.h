// The launcher's command line: options, rest arguments and how the program ends on bad input.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace launcher {

// The parsed command line. A plain value: front ends receive a copy, and the App
// keeps one (with the manifest address rewritten to the effective one).
struct options {
  std::string networkMode;        // "", "internet" or "lan"
  bool manifestExplicit = false;  // the environment or the command line named a manifest address
  std::string manifestURL;
  std::string installDir;
  bool chooseInstallDir = false;
  std::string clientExecutable;
  bool launch = true;
  bool checkOnly = false;
  bool cli = false;
  bool repair = false;
  // -max-rate in bytes per second: 0 for none, -1 when not given (the settings decide).
  std::int64_t maxRate = -1;
  bool verify = false;  // check the installed client instead of updating it
};

inline constexpr char kManifestURLEnv[] = "ORVN_MANIFEST_URL";

struct CommandLine {
  options opts;
  // The arguments after the options, handed unchanged to the game.
  std::vector<std::string> rest;
  // Set when the program must end at once: 0 after a help request, 2 after a
  // malformed command line. `diagnostics` is then what goes to standard error.
  std::optional<int> exitStatus;
  std::string diagnostics;
};

// The download limits the launcher accepts, in bytes per second (0 stands for none).
// Below the lowest, a server would take the connection for dead between two chunks.
inline constexpr std::int64_t kLowestDownloadLimit = std::int64_t{10} << 10;
inline constexpr std::int64_t kHighestDownloadLimit = std::int64_t{10} << 30;

// A download limit as the command line and the settings file write it: bytes per
// second, or a number with K, M or G (2^10, 2^20, 2^30) after it, the decimal mark a
// point or a comma: "1500000", "500K", "1.5M", "2,5M". Empty or zero: none (0).
base::Result<std::int64_t> parseByteRate(std::string_view text);

// A download limit in MB per second as a player types it ("2,5", "2.5", "10"), in
// bytes per second. Empty or zero: none (0).
base::Result<std::int64_t> parseMegabytesPerSecond(std::string_view text);

// A download limit for the player: MB per second (2^20 bytes, as every size the
// launcher shows), German decimal comma, at most two decimals ("2,5 MB/s").
std::string downloadLimitText(std::int64_t bytesPerSecond);

// Parses the arguments after the program name; `program` is the path as invoked
// (shown in the option listing). Reads ORVN_MANIFEST_URL from the environment.
// The error is the validation failure that ends the program with status 1.
base::Result<CommandLine> parseOptions(std::string_view program, std::span<const std::string> args);

}  // namespace launcher
