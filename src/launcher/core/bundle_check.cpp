/*
 * Runs an external signature verifier on a bundle and turns any failure into one refusal carrying
 * the verifier's output. Standard output and error share one pipe. The parent closes its write end
 * after launch, reads until end-of-file, then collects the exit status.
 */
#include "launcher/core/bundle_check.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "base/files.h"
#include "process/launch.h"
#include "process/wait.h"

namespace launcher {
namespace {

// A verifier explains a refusal in a few lines; more is noise that must not flood the page.
constexpr std::size_t kOutputLimit = 64 * 1024;

// why is kept as the cause, so callers can still inspect the original error, while the text adds
// the output.
base::Error refused(const std::string& output, const base::Error& why) {
  return base::Error::withCause(fmt::format("App-Signatur ungültig: {}: {}", output, why.text()), why);
}

}  // namespace

base::Error verifyBundle(const std::vector<std::string>& verifier, const std::string& bundle) {
  if (verifier.empty()) return {};
  std::vector<std::string> argv = verifier;
  argv.push_back(bundle);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return refused("", base::Error::fromErrno(errno, "pipe"));
  base::UniqueFd readEnd(fds[0]);
  base::UniqueFd writeEnd(fds[1]);
  // Found through the program search path, as the system's own tool is.
  auto pid = process::launch(argv, {.input = process::Stream::null(),
                                    .output = process::Stream::to(writeEnd.get()),
                                    .error = process::Stream::to(writeEnd.get()),
                                    .searchPath = true});
  // The parent's copy of the write end must close here, or the read loop would never see
  // end-of-file after the verifier exits.
  writeEnd = base::UniqueFd();
  if (!pid) return refused("", pid.error());

  std::string output;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Reading goes on past the limit and discards the excess, so the verifier never stalls on a
    // full pipe; at most 64 KiB are kept.
    if (output.size() < kOutputLimit) output.append(buf, std::min<std::size_t>(n, kOutputLimit - output.size()));
  }
  // Waits under a background context, so nothing cancels this wait.
  auto status = process::waitChild(base::Context::background(), *pid);
  if (!status) return refused(output, status.error());
  if (*status == 0) return {};
  return refused(output, base::Error(process::exitText(*status)));
}

}  // namespace launcher
