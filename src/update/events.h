// What an install, update or repair of the client reports while it runs: values that
// each front end renders in its own way (the terminal as lines and progress bars, the
// window as its state), so that no engine step knows how it is shown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace update {

// What a delta update will do, known once installed files have been reused and before
// anything is fetched.
struct DeltaSummary {
  std::size_t files = 0;           // files of the new client
  std::size_t changedFiles = 0;    // of them, fetched from the archive
  std::uint64_t fetchBytes = 0;    // archive bytes to fetch (the coalesced ranges)
  std::uint64_t archiveBytes = 0;  // the whole archive's size
};

// Why the whole archive comes instead of a delta update.
enum class Fallback {
  noIndex,         // the release publishes no file index
  notInstalled,    // there is no installed client to build on
  indexUnusable,   // the index cannot be fetched or does not check out (detail: how, in German)
  invalidEntry,    // an index entry that cannot be fetched (detail: its path)
  tooMuchChanged,  // the ranges would be more than half of the archive
  noRanges,        // the server answers ranges with the whole archive
  rangeRefused,    // HTTP 416
  rangeFailed,     // a range could not be had (detail: the error, in German)
  rangeEncoded,    // the server encodes the range (detail: the encoding)
  wrongRange,      // another range came than was asked for (detail: its Content-Range)
  tooMuchData,     // more came than the range holds
  tooSlow,         // the ranges came too slowly for their deadline
  archiveChanged,  // the archive's validator changed during the update
  entryFailed,     // an entry arrived damaged twice (detail: its path)
};

struct FallbackReason {
  Fallback why = Fallback::noIndex;
  std::string detail;
};

// The reason in the player's words, without a full stop: "kein Dateiindex veröffentlicht",
// "mehr als die Hälfte des Archivs ist geändert", …
std::string fallbackText(const FallbackReason& reason);

enum class UpdateEventKind {
  // The installed files are hashed for reuse: `done` of `total` bytes.
  checking,
  // The delta plan, before anything is fetched (also when nothing is): `summary`.
  planned,
  // The whole archive comes instead: `fallback`. `tried`: the release has an index and a
  // client is installed, so a delta update was possible and gave way. `midFetch`: the
  // server answered a range with the whole archive, which now arrives in its place.
  wholeArchive,
  // The archive's download continues an earlier run's part: `done` of `total` bytes kept.
  resumed,
  // The archive's download begins (`total` bytes, 0 when unknown).
  fetchStarted,
  // Bytes fetched: `done` of `total`, ranges or archive.
  fetching,
  // Everything is fetched and checked; the install folder is about to change. `fromDelta`:
  // the new client was assembled from installed files and ranges, not unpacked.
  installing,
  // A repair found every file intact; nothing changes: `summary`.
  intact,
};

struct UpdateEvent {
  UpdateEventKind kind = UpdateEventKind::checking;
  std::int64_t done = 0;
  std::int64_t total = 0;
  DeltaSummary summary;
  FallbackReason fallback;
  bool tried = false;
  bool midFetch = false;
  bool fromDelta = false;
};

// Receives the events of one run, one at a time and in order. It may take locks of its
// own but must not call back into the engine.
using UpdateEvents = std::function<void(const UpdateEvent&)>;

// Hands a run's events on from whichever thread has one. Engine threads report after
// letting go of their own locks; this lock is the last they take, held only while the
// receiver runs. Progress that arrives late from a slower thread (fewer bytes, or a
// smaller total, than already told since the last other event) is dropped, so that
// the figures only grow.
class EventSink {
 public:
  explicit EventSink(UpdateEvents events = {}) : events_(std::move(events)) {}
  EventSink(const EventSink&) = delete;
  EventSink& operator=(const EventSink&) = delete;

  void operator()(const UpdateEvent& event) EXCLUDES(mu_);
  void progress(UpdateEventKind kind, std::int64_t done, std::int64_t total) EXCLUDES(mu_);
  explicit operator bool() const { return static_cast<bool>(events_); }

 private:
  const UpdateEvents events_;
  base::Mutex mu_;
  UpdateEventKind lastKind_ GUARDED_BY(mu_) = UpdateEventKind::checking;
  std::int64_t lastDone_ GUARDED_BY(mu_) = -1;
  std::int64_t lastTotal_ GUARDED_BY(mu_) = -1;
};

}  // namespace update
