// Replayed manifests: a signature carries no time, so an old signed manifest served again
// would verify for ever. The publisher therefore signs its publication time inside the
// manifest ("published"), and the launcher remembers, per update source, the newest time
// it accepted and refuses anything older.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace update {

// The one form of a publication time: UTC to the second, "2026-12-15T09:30:00Z". In this
// form the text order is the time order.
base::Error checkPublicationTime(std::string_view text);

// The publication time of `when` (seconds since the epoch) in that form.
std::string formatPublicationTime(std::int64_t when);

// The file, a JSON object from manifest address to the newest publication time accepted
// from it, that `acceptPublication` keeps.
inline constexpr char kPublicationRecordName[] = "release-times.json";

// Decides whether a signed manifest from `source` published at `published` (empty: the
// manifest names no time) may count, and records a newer time in `record`:
// - a time older than the newest accepted from this source is refused;
// - a manifest without time counts only while no timed one came from this source (older
//   publishers wrote none; once one with a time arrived, an untimed one is a replay).
// A record that cannot be read counts as empty, and one that cannot be written keeps
// the manifest: the record guards against replays, it must not lock a player out.
base::Error acceptPublication(const std::filesystem::path& record, std::string_view source, std::string_view published);

}  // namespace update
