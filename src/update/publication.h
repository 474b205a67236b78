// Replayed manifests: a signature carries no time, so an old signed manifest served again
// would verify for ever. The publisher therefore signs its publication time inside the
// manifest ("published"), and the launcher remembers, per update source, the newest time
// it accepted and refuses anything older.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace update {

// The one form of a publication time: UTC to the second, "2026-12-15T09:30:00Z". In this
// form the text order is the time order.
base::Error checkPublicationTime(std::string_view text);

// The seconds since the epoch that a publication time in that form names; the error is
// checkPublicationTime's.
base::Result<std::int64_t> parsePublicationTime(std::string_view text);

// The publication time of `when` (seconds since the epoch) in that form.
std::string formatPublicationTime(std::int64_t when);

// How far a publication time may lie ahead of the clock that looks at it, for clocks
// that differ a little: the publisher refuses a later time unless told, and the launcher
// records none later than its own clock plus this.
inline constexpr std::int64_t kPublicationClockTolerance = 5 * 60;  // seconds

// The file, a JSON object from manifest address to what was accepted from it, that
// `acceptPublication` keeps. An entry is {"published": time, "sha256": digest of the
// manifest's bytes}; the digest is missing where the time is not that manifest's own
// (held back to the clock). Entries written before digests were kept are the time alone
// and stay valid; a launcher of that time takes an entry of the new form for no entry.
inline constexpr char kPublicationRecordName[] = "release-times.json";

// Decides whether a signed manifest from `source` published at `published` (empty: the
// manifest names no time), whose exact bytes are `manifest`, may count at `now`
// (seconds since the epoch), and records what it must in `record`:
// - a time older than the newest accepted from this source is refused;
// - the same time counts only for the same manifest (same digest): another manifest with
//   that time is a replay as well, unless the record has no digest to compare;
// - a manifest without time counts only while no timed one came from this source (older
//   publishers wrote none; once one with a time arrived, an untimed one is a replay);
// - the time recorded is never later than `now` plus the tolerance, so a manifest dated
//   far ahead by mistake is taken, and so are the releases published at real times once
//   that much time has passed since it was last fetched; a recorded time later than that
//   (from a launcher that recorded any time, or before the clock was set back) cannot be
//   right and counts as none.
// A record that cannot be read counts as empty, and one that cannot be written keeps
// the manifest: the record guards against replays, it must not lock a player out.
base::Error acceptPublication(const std::filesystem::path& record, std::string_view source, std::string_view published,
                              std::string_view manifest, std::int64_t now);

}  // namespace update
