// How a launcher that the updater starts says that it has taken over: a pipe whose write
// end it inherits under a fixed number, named in its environment.
#pragma once

#include <string_view>

namespace process::hand_over {

// The variable that names the inherited descriptor. A launcher that finds it was started
// by the updater, which it must not wait for.
inline constexpr char kEnvName[] = "ORVN_HANDOVER_FD";
inline constexpr int kFd = 3;
// Written once the launcher runs as the one instance that owns the window.
inline constexpr std::string_view kTookOver = "primary\n";

}  // namespace process::hand_over
