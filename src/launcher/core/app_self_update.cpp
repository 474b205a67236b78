// The launcher's half of its self-update: the new bundle downloaded, unpacked and
// checked beside the running one, then handed to a copy of the updater.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/app_folder.h"
#include "build_config.h"
#include "launcher/core/app.h"
#include "launcher/core/bundle_folder.h"
#include "launcher/core/paths.h"
#include "process/launch.h"
#include "process/wait.h"
#include "update/archive.h"
#include "update/install.h"
#include "update/launcher_bundle.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;

static_assert(update::kLauncherBundleName == kBundleName);

// A copy of the updater outside the bundle, which the updater moves away and deletes.
base::Result<std::string> copyUpdater(const std::string& updater) {
  auto bytes = base::readFile(updater, std::size_t{256} << 20);
  if (!bytes) return base::fail(bytes.error());
  auto copy = base::createUniqueFile(fs::temp_directory_path(), "orvn-updater-", "", 0700);
  if (!copy) return base::fail(copy.error());
  base::ScopedTempPath removeCopy(copy->path);
  if (auto err = base::writeAll(copy->fd.get(), *bytes, copy->path)) return base::fail(err);
  if (auto err = copy->fd.close(copy->path)) return base::fail(err);
  if (::chmod(copy->path.c_str(), 0755) != 0) return base::fail(base::pathError("chmod", copy->path, errno));
  removeCopy.take();
  return copy->path;
}

// Starts the updater copy in a session of its own with no standard streams and
// lets it go: it must outlive the launcher, which quits right after.
base::Result<pid_t> startUpdater(const std::vector<std::string>& command) {
  return process::launch(command, {.input = process::Stream::null(),
                                   .output = process::Stream::null(),
                                   .error = process::Stream::null(),
                                   .newSession = true,
                                   .mode = process::Mode::released});
}

// How long the launcher stays after the start until the updater holds the bundle. The
// updater takes it within moments of its start; the bound keeps one that failed early
// (whose end only shows once the system has reaped it) from holding us long.
constexpr auto kUpdaterLockLimit = std::chrono::seconds(3);

// Returns once the updater holds `bundle` or has ended. Quitting before that would leave
// an instant in which a launcher started meanwhile takes the window, or a sweep the staged bundle.
void awaitUpdaterLock(const std::string& bundle, pid_t updater) {
  const auto deadline = std::chrono::steady_clock::now() + kUpdaterLockLimit;
  while (!heldByUpdater(bundle) && std::chrono::steady_clock::now() < deadline) {
    auto running = process::running(updater);
    if (!running || !*running) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

base::Error App::UpdateLauncher() {
  base::MutexLock lock(mu_);
  const auto desktop = manifest_.Launcher.Desktop;
  if (state_.Checking || !state_.LauncherUpdate || !desktop) return base::Error(kNoLauncherUpdate);
  auto artifact = desktop->ArtifactFor(build::kPlatformKey);
  if (!artifact) return artifact.error();
  auto opCtx = beginLocked(OperationKind::Launcher);
  std::vector<std::string> verifier = bundleVerifier_;
  std::vector<std::string> commandLine = commandLine_;
  lock.unlock();
  if (!opCtx) return opCtx.error();

  tasks_.go([this, opCtx = *opCtx, artifact = *artifact, verifier, commandLine] {
    if (auto err = prepareSelfUpdate(opCtx, artifact, verifier, commandLine)) {
      finish(err, "");
      return;
    }
    std::function<void()> quitNow;
    {
      // The operation stays "launcher" on purpose: the window's close guard lets
      // exactly this phase pass, and finish must not run after the hand-over.
      base::MutexLock lock(mu_);
      state_.Phase = OperationPhase::Restarting;
      quitNow = quit_;
    }
    if (quitNow) quitNow();
  });
  return {};
}

void App::recoverLauncherBundle() {
  const std::string bundle = bundleOfExecutable(executable_);
  if (bundle.empty()) return;
  auto err = sweepBundleFolder(bundle, base::app_folder::folderOfProgram(executable_));
  if (!err) return;
  base::MutexLock lock(mu_);
  state_.Error = err.text();
}

base::Error App::prepareSelfUpdate(const base::Context& opCtx, const update::Artifact& artifact,
                                   const std::vector<std::string>& verifier,
                                   const std::vector<std::string>& commandLine) {
  const std::string launcherDir = parentDir(executable_);
  const std::string updater = joinPath(launcherDir, kUpdaterName);
  const std::string runningBundle = base::app_folder::folderOfProgram(executable_);
  const std::string bundleFolder = parentDir(runningBundle);

  if (!runningBundle.ends_with(".app") || artifact.Format != "app-zip") return base::Error(kFullBundleNeeded);
  struct stat st {};
  if (::stat(updater.c_str(), &st) != 0) {
    return base::Error::wrap("Update-Helfer fehlt", base::pathError("stat", updater, errno));
  }

  // Creating the download file is what proves the bundle folder writable. Its flock, held
  // while we own the file, keeps another launcher's sweep away from it.
  base::UniqueFd downloadLock;
  auto download = fetchToTemporaryFile(
      bundleFolder, kLauncherDownloadPrefix, "", artifact.Size, "Keine Schreibrechte für das Launcher-Update",
      [&](int fd, const std::string& path) {
        downloadLock = base::UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
        if (!downloadLock || ::flock(downloadLock.get(), LOCK_EX | LOCK_NB) != 0) {
          return base::Error::wrap("Launcher-Download sperren", base::pathError("flock", path, errno));
        }
        return downloadArtifact(opCtx, fd, path, kLauncherDownloadLimit, artifact);
      });
  if (!download) return download.error();
  if (auto err = commitPhase(opCtx)) return err;
  // The unpacked bundle must fit beside the archive, which stays until it is unpacked.
  base::UniqueFd unpackLock;
  auto unpack = update::UnpackBeside(opCtx, download->path(), bundleFolder, kLauncherUnpackPrefix, &unpackLock);
  if (!unpack) return unpack.error();
  // A bundle the updater could not start, or one without an updater for the next
  // self-update, is refused while the running one is still untouched.
  auto checked = update::CheckLauncherBundle(unpack->path());
  if (!checked) return base::Error::wrap("Neuer Launcher unbrauchbar", checked.error());
  const std::string newBundle = checked->string();
  if (auto err = verifyBundle(verifier, newBundle)) return err;

  // The bundle takes the archive's unique name; a leftover archive there would only
  // make the rename fail, which is reported.
  const std::string staged = download->path().string();
  ::unlink(staged.c_str());
  if (::rename(newBundle.c_str(), staged.c_str()) != 0) {
    return base::pathError(fmt::format("rename {}", newBundle), staged, errno);
  }

  auto copy = copyUpdater(updater);
  if (!copy) return copy.error();
  if (auto err = makeConfigDir()) {
    ::unlink(copy->c_str());
    return err;
  }
  std::vector<std::string> command = {*copy,
                                      "--target",
                                      runningBundle,
                                      "--source",
                                      staged,
                                      "--wait-pid",
                                      std::to_string(::getpid()),
                                      "--error-file",
                                      joinPath(configDir(), kLauncherErrorFileName),
                                      "--bundle",
                                      "--cleanup-self",
                                      "--"};
  command.insert(command.end(), commandLine.begin(), commandLine.end());
  auto updaterPid = startUpdater(command);
  if (!updaterPid) {
    ::unlink(copy->c_str());
    return updaterPid.error();
  }
  awaitUpdaterLock(runningBundle, *updaterPid);
  // From here the updater owns the staged bundle.
  download->take();
  return {};
}

}  // namespace launcher
