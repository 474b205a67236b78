// The terminal mode's opening picture and version line.
#pragma once

#include <ostream>
#include <string_view>

namespace launcher {

void printBanner(std::ostream& out, std::string_view version, std::string_view platform);

}  // namespace launcher
