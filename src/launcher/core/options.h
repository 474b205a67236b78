// The launcher's command line: options, rest arguments and how the program ends on bad input.
#pragma once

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

// Parses the arguments after the program name; `program` is the path as invoked
// (shown in the option listing). Reads ORVN_MANIFEST_URL from the environment.
// The error is the validation failure that ends the program with status 1.
base::Result<CommandLine> parseOptions(std::string_view program, std::span<const std::string> args);

}  // namespace launcher
