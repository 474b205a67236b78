// What every launcher window that a test starts needs in its environment.
#pragma once

#include <unistd.h>

#include <map>
#include <optional>
#include <string>

namespace testing_support {

// Adds to `env`: leak reports limited to our own code (GTK and WebKit keep caches until exit
// by design; `lsanSuppressions` names the rest), WebKit's sandbox off where the tests run as
// root (it refuses to run so), and under the thread sanitizer the script engine settings that
// keep it from stalling.
inline void addWindowEnvironment(std::map<std::string, std::optional<std::string>>& env,
                                 const std::string& lsanSuppressions) {
  env["LSAN_OPTIONS"] = "suppressions=" + lsanSuppressions;
  if (::geteuid() == 0) env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1";
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
  // The script engine stops the main thread with signals (its concurrent collector, its
  // traps), which the thread sanitizer can hold back while that thread waits for the
  // engine: both would wait for ever. Collecting on the main thread and polling for traps
  // avoid it.
  env["JSC_useConcurrentGC"] = "0";
  env["JSC_usePollingTraps"] = "1";
#endif
#endif
}

}  // namespace testing_support
