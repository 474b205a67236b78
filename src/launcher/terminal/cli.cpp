#include "launcher/terminal/cli.h"

namespace launcher {

base::Error runCLI(const options&, const std::vector<std::string>&) {
  return base::Error("Der Terminal-Modus ist in diesem Build noch nicht verfügbar");
}

}  // namespace launcher
