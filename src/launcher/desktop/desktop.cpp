#include "launcher/desktop/desktop.h"

namespace launcher {

base::Error runDesktop(const options&, const std::vector<std::string>&) {
  return base::Error("Die grafische Oberfläche ist in diesem Build noch nicht verfügbar; bitte -cli verwenden");
}

}  // namespace launcher
