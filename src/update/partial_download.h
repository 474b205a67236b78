// The kept part of a client archive's download: what an interrupted download leaves
// beside the install folder (ClientPartName, with its PartRecord) for the next run to
// continue instead of starting over.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/files.h"
#include "update/download.h"
#include "update/manifest.h"

namespace update {

class PartialDownload {
 public:
  // The part for `artifact` (which states its size and digest) at `part`: the file there
  // when it is a plain file of ours that nothing else links to, else a new one in its
  // place. The name is known in advance and the folder may be one others can write to,
  // so nothing found there is ever written through. What it holds is continued when its
  // record names the same archive (and, for a part not yet complete, a validator to ask
  // with); otherwise it is emptied and its record goes. Nullopt when the name cannot be
  // had (a folder there): the caller downloads into a temporary file instead.
  static base::Result<std::optional<PartialDownload>> open(const std::filesystem::path& part, const Artifact& artifact);

  PartialDownload(PartialDownload&& o) noexcept;
  PartialDownload& operator=(PartialDownload&&) = delete;
  ~PartialDownload();

  int fd() const { return fd_.get(); }
  // The bytes kept from an earlier run that the download continues after.
  std::int64_t kept() const { return resume_.kept; }
  const std::filesystem::path& path() const { return path_; }
  // Where the download continues, for DownloadTo. Each response it accepts is recorded
  // before its first byte, so that a killed run leaves a part the next can use.
  Resume& resume();

  // Refuses (update::CheckFreeSpace) when the rest of the archive does not fit; what the
  // part holds then stays for a run with more room.
  base::Error checkSpace();

  // After the download failed with `err`: unless it was cancelled, what arrived stays,
  // flushed, with a record of it; otherwise the part goes.
  void keepAfter(const base::Error& err);

  // After the download succeeded: the record goes, and the part is the archive, removed
  // with the returned guard.
  base::Result<base::ScopedTempPath> finish();

  // Removes the part at `part` and its record (the archive is not needed after all).
  static void discard(const std::filesystem::path& part);

 private:
  PartialDownload(std::filesystem::path path, Artifact artifact, base::UniqueFd fd);
  base::Error record(const std::string& validator) const;
  bool recordedAs(const std::string& validator) const;

  std::filesystem::path path_;
  Artifact artifact_;
  base::UniqueFd fd_;
  Resume resume_;
  bool keep_ = false;  // the part outlives this object
};

}  // namespace update
