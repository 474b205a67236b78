#include "launcher/terminal/banner.h"

namespace launcher {
namespace {

// Block letters, an empty line and an aeroplane heading right (its nose is the ">").
constexpr std::string_view kPicture = R"(
   ___   ____  __     __ _     _   _  _____
  / _ \ |  _ \ \ \   / // \   | \ | || ____|
 | | | || |_) | \ \ / // _ \  |  \| ||  _|
 | |_| ||  _ <   \ V // ___ \ | |\  || |___
  \___/ |_| \_\   \_//_/   \_\|_| \_||_____|

            __
            \ \_____
         ____\______\_________________
        (_____________________________>
              /_____/
             /_/
)";

}  // namespace

void printBanner(std::ostream& out, std::string_view version, std::string_view platform) {
  out << kPicture << "\n  Launcher " << version << "  |  " << platform << "\n"
      << "  " << std::string(69, '-') << "\n\n";
}

}  // namespace launcher
