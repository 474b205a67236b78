// Waiting for processes to end: our own children, and processes that are not ours.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "base/context.h"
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

// How often waitChild looks at `ctx` while the child runs; the child's end itself wakes
// it at once where the kernel offers process descriptors.
inline constexpr std::chrono::milliseconds kChildWaitSlice{100};

// Waits until our child `pid` has ended and returns its wait status. When `ctx` ends first
// its error comes back and the child runs on, unreaped. A process that is not (or no
// longer) our child is the system's error ("No child processes").
base::Result<int> waitChild(const base::Context& ctx, pid_t pid, std::chrono::milliseconds slice = kChildWaitSlice);

// How a process ended, in the words players and support know from other tools: "exit
// status 3", "signal: killed". Empty for a clean exit.
std::string exitText(int status);

}  // namespace process
