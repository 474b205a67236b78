// Waiting for a process that is not our child to end.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/error.h"

namespace process {

// How often Wait looks at the process.
inline constexpr std::chrono::milliseconds kPollInterval{100};

// Whether a process with this id exists, asked with the null signal. A process
// of another user exists too (the system refuses the signal for lack of
// permission). A process that has ended but is not yet reaped by its parent
// still exists. Ids of 0 or less name process groups, not processes, and are
// refused with "ungültige Prozess-ID".
base::Result<bool> running(std::int64_t pid);

// Blocks until the process no longer exists, looking at once and then every
// `poll` until `limit` has passed, after which it fails with
// "Launcher (PID <pid>) wurde nicht rechtzeitig beendet". Errors of `running`
// pass through unchanged.
base::Error Wait(std::int64_t pid, std::chrono::steady_clock::duration limit,
                 std::chrono::steady_clock::duration poll = kPollInterval);

}  // namespace process
