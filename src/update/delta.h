// The delta update: the new client assembled from the installed one and byte ranges of
// the published archive, guided by the archive's file index.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/files.h"
#include "update/download.h"
#include "update/events.h"
#include "update/file_index.h"
#include "update/http.h"
#include "update/manifest.h"

namespace update {

// Whether a delta update that fetches `summary.fetchBytes` gives way to the whole
// archive: past half of it, the ranges' overhead and the hashing are no longer worth it.
bool TooMuchChanged(const DeltaSummary& summary);

// The plan a delta update to `index` makes where the installed files are what `recorded`
// (the installation record) names: the files whose content no recorded file has, fetched
// in the same ranges the update asks for. Judged without reading any installed file, so
// a damaged one only shows once the update checks it.
DeltaSummary PlanFromRecord(const FileIndex& recorded, const FileIndex& index);

// The range fetches of a delta update get this long plus their bytes at
// kRangeFloorRate; past that they give way to the whole archive. Each range alone is
// watched by the stall limit, which a server that trickles a few kilobytes a minute
// passes for ever. The floor is many times the rate the stall limit allows, and still
// far below any line a player downloads a client over.
inline constexpr std::chrono::milliseconds kRangeDeadlineBase = 2 * kStallTime;
inline constexpr std::uint64_t kRangeFloorRate =
    16 * static_cast<std::uint64_t>(kStallBytes) * 1000 / static_cast<std::uint64_t>(kStallTime.count());

// A range request that the network fails (no answer at all, or an entry's second try
// cut off) is sent again after kFirstRetryPause, each pause twice the one before up to
// kLastRetryPause, as long as the pauses add up to at most DeltaRequest::retryBudget;
// then the update fails. Only the server's own answers decide a fallback.
inline constexpr std::chrono::milliseconds kFirstRetryPause{250};
inline constexpr std::chrono::milliseconds kLastRetryPause{8000};

struct DeltaRequest {
  // The client artifact; its Index is set.
  Artifact artifact;
  // The artifact's index, fetched and checked already (by the update check); null: the
  // update fetches it.
  std::shared_ptr<const FileIndex> index;
  // The install folder, its own link already resolved, holding the installed client.
  std::filesystem::path installDir;
  // Written as the version marker of the new client.
  std::string version;
  // The game program's path inside the client, checked and marked as a full install does.
  std::string executable;
  // An empty temporary file the caller owns, open for writing, and its name for
  // messages. Used only when the server answers a range request with the whole
  // archive, which is then kept there (see DeltaResult::archiveDownloaded).
  int archiveFd = -1;
  std::filesystem::path archivePath;
  // Hears what the update does (see UpdateEvents): `checking` while installed files are
  // hashed (the total grows once when renamed or copied files are looked for), `planned`
  // once they are reused and before the first range is asked for (also when nothing is to
  // be fetched), `fetching` as range bytes arrive (the total grows by what a retry asks
  // for; once the server sent the whole archive instead, that archive's bytes of its
  // size), and `wholeArchive` (midFetch) when a range is answered with the whole archive.
  // From the caller's thread and the fetching and hashing threads, one at a time.
  UpdateEvents events;
  // Range requests in flight at once.
  unsigned inFlight = 4;
  // The deadline of the range fetches (see kRangeDeadlineBase): the base, and the
  // rate in bytes per second that the planned bytes are allowed.
  std::chrono::milliseconds rangeDeadlineBase = kRangeDeadlineBase;
  std::uint64_t rangeFloorRate = kRangeFloorRate;
  // The pauses a range that the network fails may wait in all (see kFirstRetryPause).
  std::chrono::milliseconds retryBudget = kStallTime;
};

struct DeltaResult {
  // Set when the delta update was built: the finished staging folder beside the
  // install folder (markers written, tree flushed), ready for CommitClient.
  std::optional<base::ScopedTempPath> staging;
  // The server answered a range request with the whole archive, which was read to its
  // end into DeltaRequest::archiveFd and verified (size, SHA-256): install from it as
  // from a full download, without asking for it again.
  bool archiveDownloaded = false;
  // Neither of the two: why the whole archive must be fetched instead.
  std::optional<FallbackReason> fallback;
  // The index, fetched and checked, when the run ended with the whole archive to be
  // installed (downloaded here, or too much changed): the record of that client then.
  // Not after entries failed their checks, which may be the index's fault.
  std::optional<FileIndex> index;
  DeltaSummary summary;
  // Set with `staging` when nothing had to be fetched and the installed client already
  // is what staging holds: every file in its place with the same content and mode,
  // every folder there, the same markers. Committing it would change nothing.
  bool installedIntact = false;
  // Range requests sent, retries included.
  std::size_t requests = 0;
};

// The index `artifact` names (its Index is set), fetched with `http` within the index's
// stated size (at most kFileIndexLimit) and checked against its stated SHA-256 and
// against the archive it must describe. A cancelled `ctx` is the only error; anything
// else that makes the index unusable leaves `fallback` saying why, in German, with an
// empty index.
base::Result<FileIndex> FetchFileIndex(const base::Context& ctx, HttpClient& http, const Artifact& artifact,
                                       std::string& fallback);

class DeltaRun;

// The plan stage of a delta update (see UpdateFromIndex): the index fetched and checked,
// every installed file it names reused into a new staging folder, and what is left to
// fetch by ranges. Holds the staging folder until it is built or dropped.
struct DeltaPlan {
  // Set: the new client cannot come from the installed files; the whole archive comes.
  std::optional<FallbackReason> fallback;
  // The index, when the whole archive comes because too much changed: the record then.
  std::optional<FileIndex> index;
  // The files, the changed ones, and the bytes to fetch of the archive's.
  DeltaSummary summary;
  // What the fetch goes on with; null with a fallback. It refers to the context, client
  // and request it was planned with, which must outlive it.
  std::shared_ptr<DeltaRun> run;
};

// The plan stage alone, with UpdateFromIndex's errors and fallbacks up to the first
// range request; nothing is fetched but the index.
base::Result<DeltaPlan> PlanDelta(const base::Context& ctx, HttpClient& http, const DeltaRequest& request);

// The fetch and build stages on a plan: tells `planned`, fetches the ranges, checks
// every entry and finishes the staging folder; a plan with a fallback comes back as it
// is. Results and fallbacks as UpdateFromIndex's.
base::Result<DeltaResult> BuildDelta(DeltaPlan plan);

// Updates the client in `request.installDir` from the artifact's file index: fetches
// and checks the index with `http` (the caller's client for this source), reuses every
// installed file whose content the index names, fetches the rest by single byte ranges
// of the archive's own address, and builds the new client in a staging folder beside
// the install folder. Runs on the caller's thread and up to inFlight fetching threads;
// the caller holds the install lock.
//
// Whatever the delta way cannot do (no usable index, a server without byte ranges, too
// much changed, entries that fail their checks twice, ranges that come too slowly) is a
// fallback, not an error. Errors are only what would fail a full install as well:
// cancellation (recognisable by base::isCancelled, honoured while installed files are
// hashed too), a staging folder that cannot be made, a full disk, a network that stays
// gone past the retries (see kFirstRetryPause). The staging folder is
// removed on every way out but a built result.
base::Result<DeltaResult> UpdateFromIndex(const base::Context& ctx, HttpClient& http, const DeltaRequest& request);

}  // namespace update
