// The steps that turn a manifest address into a running game, written once for both
// front ends: the terminal runs them in one straight line, the App's actions run them
// from background tasks and report through the state.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "update/delta.h"
#include "update/download.h"
#include "update/http.h"
#include "update/install.h"
#include "update/manifest.h"
#include "update/signature.h"

namespace launcher {

// How long one manifest fetch may take, redirects included.
inline constexpr std::chrono::milliseconds kManifestDeadline = std::chrono::seconds(15);
using update::kClientDownloadLimit;

// The publisher keys this launcher trusts (a build setting); none: manifests are
// taken unsigned.
std::vector<update::PublicKey> builtInReleaseKeys();

// What makes a manifest count beyond its own checks.
struct ReleaseTrust {
  // The publisher keys its signature must verify with; none: manifests are taken unsigned.
  std::vector<update::PublicKey> keys;
  // Where the newest signed publication time accepted from each source is kept (see
  // update::acceptPublication); empty: replays are not looked for.
  std::filesystem::path publicationRecord;
};

// Fetches the release manifest at `url` within `deadline` (counted from now, and
// bounded by `ctx` as well). With release keys, the manifest counts only when its
// signature beside the address it finally came from (after redirects) verifies with
// one of them, fetched with the same client under the same deadline, and when it was
// not published before the newest one accepted from `url`, nor at the same time as
// another one (see update::acceptPublication). Any failure means there is no manifest.
base::Result<update::Manifest> fetchReleaseManifest(const base::Context& ctx, update::HttpClient& http,
                                                    std::string_view url, const ReleaseTrust& trust,
                                                    std::chrono::milliseconds deadline = kManifestDeadline);

// In LAN mode every address the manifest names must stay on the manifest's server;
// in internet mode any address is acceptable.
base::Error vetReleaseManifest(std::string_view url, const update::Manifest& manifest, bool lan);

// What to offer for the published client `published` against the installed one
// (`installed`, "0.0.0" when none).
struct ClientDecision {
  bool Update = false;  // install or update: newer, nothing startable, or a LAN server's differing version
  bool Switch = false;  // internet mode: a startable installation that differs without being older
};
// Fails only when a version text does not parse.
base::Result<ClientDecision> decideClient(std::string_view published, std::string_view installed, bool canLaunch,
                                          bool lan);

// Puts right what a killed run left beside the install folder (an installation left
// only as its backup is restored, leftovers go) before anything looks at the
// installation. Does nothing where the folder's parent does not exist, or while
// another launcher installs there: that one finishes the job.
base::Error recoverInstallFolder(const std::string& installDir);

// Brings the verified archive onto disk through `fd`, the temporary archive created
// for it at `archivePath` (the caller's download with its own progress display). A
// cancelled context must stay recognisable.
using ArchiveFetch = std::function<base::Error(int fd, const std::string& archivePath)>;
// The fetch stage, for the client archive and the launcher bundle alike: a new file
// "<prefix><random part><suffix>" in `folder`, created once and written by `fetch`
// only through its descriptor, so nothing can swap a link in under the name between
// creating and writing. Refused early when `size` bytes (when known) do not fit. The
// file goes with the returned guard, however the caller ends, unless taken. A file
// that cannot be created reads "<whenUncreatable>: …".
base::Result<base::ScopedTempPath> fetchToTemporaryFile(const std::string& folder, std::string_view prefix,
                                                        std::string_view suffix, std::int64_t size,
                                                        std::string_view whenUncreatable, const ArchiveFetch& fetch);

// Asked after the archive is verified and before anything in the install folder
// changes; an error (a cancellation that came first) ends the install untouched.
using CommitStep = std::function<base::Error()>;

// How one client install, update or repair runs.
struct ClientInstall {
  // The client the manifest came through: the archive, the index and its ranges follow
  // the same source rules.
  update::HttpClient* http = nullptr;
  // The artifact's index as the update check fetched it; null: fetched here.
  std::shared_ptr<const update::FileIndex> index;
  // A repair of the installed version: whatever the new tree is built from, the
  // player's own files in the install folder come along into it before it is swapped in
  // (update::CarryExtraFiles), so only the client's files change. An installed client
  // found intact (update::DeltaResult::installedIntact) stays as it is: nothing is swapped
  // in or backed up, and the install ends there without `commit`.
  bool repair = false;
  // Hears what happens, in order (see update::UpdateEvents).
  update::UpdateEvents events;
  // Asked once everything is fetched and checked, before anything in the install folder
  // changes; an error (a cancellation that came first) ends the install untouched.
  CommitStep commit;
  // Hears what went wrong without undoing the update (an old client that stays).
  update::WarningFunc warn;
};

// What a finished install, update or repair did.
struct ClientOutcome {
  enum class Kind { installed, repaired, intact };
  Kind kind = Kind::installed;
  // The delta plan, when the new client was assembled from it or found intact.
  std::optional<update::DeltaSummary> delta;
  // Why the whole archive came, when a delta update was possible and gave way.
  std::optional<update::FallbackReason> fallback;
};

// What the player reads of it after the headline: what a delta update or a repair
// fetched, why the whole archive came, or that every file was intact. Empty when there
// was nothing to build a delta from (a first install, a release without an index).
std::string outcomeText(const ClientOutcome& outcome);

// Why the installed client (version `installed`) cannot be repaired from the published
// release (`published`, `artifact`): a repair never changes the version, and it checks
// the installed files against the release's file index. Empty when it can go ahead.
base::Error repairRefusal(std::string_view installed, std::string_view published, const update::Artifact& artifact);

// What updating the client in `installDir` to `artifact` would fetch, judged before any
// install from the installation record (update::kIndexMarker) against the artifact's
// file index, fetched with `http` as the delta update fetches it (see
// update::PlanFromRecord): the same plan and the same rule the update then applies.
struct DeltaJudgement {
  // The archive bytes to fetch; none when there is nothing to judge from (no index, no
  // installation or record, an index that cannot be fetched or checked, a cancelled
  // `ctx`) and when so much changed that the whole archive comes.
  std::optional<std::uint64_t> fetchBytes;
  // The index, fetched and checked, for the update to use rather than fetch again.
  std::shared_ptr<const update::FileIndex> index;
};
DeltaJudgement judgeDelta(const base::Context& ctx, update::HttpClient& http, const update::Artifact& artifact,
                          const std::string& installDir);

// What both front ends say of it: before the fetch ("…, es werden 48.20 MB statt
// 1.02 GB geladen.") and once it is done ("…, 48.20 MB statt 1.02 GB geladen.").
std::string deltaPlanText(const update::DeltaSummary& summary);
std::string deltaDoneText(const update::DeltaSummary& summary);
// The same for a repair of the installed version: "Reparatur: 2 von 3004 Dateien fehlen
// oder sind beschädigt, es werden … statt … geladen." and "… fehlten oder waren beschädigt,
// … statt … geladen.", the verbs in the singular for one file.
std::string repairPlanText(const update::DeltaSummary& summary);
std::string repairDoneText(const update::DeltaSummary& summary);
// "Alle 3004 Dateien sind intakt, es wurde nichts geladen." (for one: "Die einzige Datei ist …")
std::string intactText(const update::DeltaSummary& summary);
// "Ganzes Archiv wird geladen: <reason>." and, once done, "Ganzes Archiv geladen: <reason>."
std::string wholeArchiveText(std::string_view reason);
std::string wholeArchiveDoneText(std::string_view reason);

// Installs one client release into `installDir`: vets the folder, takes the install
// lock for the whole run (a second launcher is refused), sweeps what killed runs left,
// and plans where the new client comes from. A release that publishes a file index
// beside its archive updates an installed client from the files it already has and
// ranges of the archive (see update::UpdateFromIndex); otherwise, or where that cannot
// be, the archive is downloaded into a temporary file beside the folder (a server that
// answers a range with the whole archive has its answer kept as that download) and
// unpacked. Then `how.commit`, and the new version is swapped in with a backup. The
// temporary archive is gone on every way out, success included, but one: a download of
// an archive with a stated size and digest that fails other than by cancellation keeps
// what arrived (update::ClientPartName, with its record) for the next run to continue,
// and so does a refusal for want of space before the rest of it. Nothing in the install
// folder changes before `commit` succeeded. A link as the install folder is followed
// once: the installation lands where it points. An old installation that cannot be
// removed afterwards goes to `how.warn`; the update stands.
//
// Removing the old installation and the archive of a large client takes seconds. With
// `later` given, that waits until `later` runs or ends (the caller starts the game
// first), with the install lock still held so no other run installs in between; a crash
// before then leaves both to the next sweep.
class ClientCleanup;
base::Result<ClientOutcome> installClientRelease(const base::Context& ctx, const std::string& installDir,
                                                 std::string_view version, const update::Artifact& artifact,
                                                 const ClientInstall& how, ClientCleanup* later = nullptr);

// What a finished update leaves to remove once the new client is live, and the install
// lock until it is gone. Runs at the latest when it ends.
class ClientCleanup {
 public:
  ClientCleanup() = default;
  ~ClientCleanup() { run(); }
  ClientCleanup(const ClientCleanup&) = delete;
  ClientCleanup& operator=(const ClientCleanup&) = delete;
  // Removes the old installation and the archive, then lets go of the lock.
  void run();

 private:
  friend base::Result<ClientOutcome> installClientRelease(const base::Context&, const std::string&, std::string_view,
                                                          const update::Artifact&, const ClientInstall&,
                                                          ClientCleanup*);
  std::optional<update::InstallLock> lock_;
  std::string archive_;
  std::filesystem::path old_;
  update::WarningFunc warn_;
};

// The game's arguments: the rest arguments, then in LAN mode the pair that keeps
// the game off its internet server list.
std::vector<std::string> gameArguments(const std::vector<std::string>& rest, bool lan);

// How the game is started: the program (absolute), its arguments, the working
// folder, and descriptors for its standard streams (-1: the launcher's own).
struct GameStart {
  std::string program;
  std::vector<std::string> args;
  std::string workDir;
  int input = -1;
  int output = -1;  // standard output and standard error
};

// Starts the game with the launcher's environment and returns its process id
// without waiting. Error "start <program>: <system text>".
base::Result<pid_t> startGame(const GameStart& start);

}  // namespace launcher
