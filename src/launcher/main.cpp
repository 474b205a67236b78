// Entry of orvn-launcher: parses the command line and hands over to a front end.
#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <vector>

#include "launcher/core/hand_over.h"
#include "launcher/core/options.h"
#include "launcher/desktop/desktop.h"
#include "launcher/terminal/cli.h"

namespace launcher {
namespace {

// The terminal mode serves -cli, -check-only, -repair and -verify; everything else opens
// the window. Sets `status` when the run ends with a status of its own.
base::Error run(const CommandLine& cl, const std::vector<std::string>& args, HandOver& handOver, int& status) {
  if (cl.opts.verify) {
    auto intact = runVerify(cl.opts, cl.rest);
    if (!intact) return intact.error();
    if (!*intact) status = kVerifyDamagedStatus;
    return {};
  }
  if (cl.opts.cli || cl.opts.checkOnly || cl.opts.repair) return runCLI(cl.opts, cl.rest);
  return runDesktop(cl.opts, cl.rest, args, handOver);
}

}  // namespace
}  // namespace launcher

int main(int argc, char** argv) {
  // First of all, so that nothing we start inherits an updater's channel.
  auto handOver = launcher::HandOver::takeFromEnvironment();
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto cl = launcher::parseOptions(argc > 0 ? argv[0] : "orvn-launcher", args);
  base::Error err;
  int status = 0;
  if (!cl) {
    err = cl.error();
  } else if (cl->exitStatus) {
    std::fputs(cl->diagnostics.c_str(), stderr);
    return *cl->exitStatus;
  } else {
    err = launcher::run(*cl, args, handOver, status);
  }
  if (err) {
    fmt::print(stderr, "Fehler: {}\n", err.text());
    return 1;
  }
  return status;
}
