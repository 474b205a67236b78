#include "update/partial_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "update/install.h"

namespace update {

namespace fs = std::filesystem;

namespace {

// The part's file, open for reading and writing, with its status in `st` (see open).
base::UniqueFd openPartFile(const fs::path& part, struct stat& st) {
  // Never through a link, and never waiting on a FIFO; for a plain file O_NONBLOCK
  // changes nothing.
  base::UniqueFd fd(::open(part.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid()) {
    return fd;
  }
  fd = base::UniqueFd();
  // Removing takes only the name; O_EXCL refuses whatever took it again in between.
  ::unlink(part.c_str());
  fd = base::UniqueFd(::open(part.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd || ::fstat(fd.get(), &st) != 0) return base::UniqueFd();
  return fd;
}

}  // namespace

PartialDownload::PartialDownload(fs::path path, Artifact artifact, base::UniqueFd fd)
    : path_(std::move(path)), artifact_(std::move(artifact)), fd_(std::move(fd)) {}

PartialDownload::PartialDownload(PartialDownload&& o) noexcept
    : path_(std::exchange(o.path_, {})),
      artifact_(std::move(o.artifact_)),
      fd_(std::move(o.fd_)),
      resume_(std::move(o.resume_)),
      keep_(o.keep_) {}

PartialDownload::~PartialDownload() {
  if (path_.empty() || keep_) return;
  ::unlink(PartRecordPath(path_).c_str());
  ::unlink(path_.c_str());
}

base::Result<std::optional<PartialDownload>> PartialDownload::open(const fs::path& part, const Artifact& artifact) {
  const auto record = ReadPartRecord(part);
  const bool same = record && record->size == artifact.Size && decodeDigest(record->sha256) &&
                    *decodeDigest(record->sha256) == *decodeDigest(artifact.SHA256);
  struct stat st {};
  base::UniqueFd fd = openPartFile(part, st);
  if (!fd) return std::optional<PartialDownload>();
  PartialDownload p(part, artifact, std::move(fd));
  // A complete part needs no validator: nothing more is asked for, its digest decides.
  if (same && st.st_size > 0 &&
      (st.st_size == artifact.Size || (st.st_size < artifact.Size && !record->validator.empty()))) {
    p.resume_.kept = st.st_size;
    p.resume_.validator = record->validator;
  } else {
    ::unlink(PartRecordPath(part).c_str());
    if (::ftruncate(p.fd(), 0) != 0) {
      return base::fail(
          base::Error::wrap("temporäres Client-Archiv erstellen", base::pathError("truncate", part, errno)));
    }
  }
  return std::optional<PartialDownload>(std::move(p));
}

Resume& PartialDownload::resume() {
  resume_.accepted = [this](const std::string& validator) { (void)record(validator); };
  return resume_;
}

base::Error PartialDownload::checkSpace() {
  if (auto err = CheckFreeSpace(path_.parent_path(), static_cast<std::uint64_t>(artifact_.Size - resume_.kept))) {
    // The player may make room: what was kept waits for that run.
    keep_ = resume_.kept > 0;
    return err;
  }
  return {};
}

void PartialDownload::keepAfter(const base::Error& err) {
  // A full disk may refuse even the record's few bytes; the one written before the
  // first byte still describes the part then.
  keep_ = !base::isCancelled(err) && resume_.kept > 0 && !resume_.validator.empty() && ::fsync(fd()) == 0 &&
          (!record(resume_.validator) || recordedAs(resume_.validator));
  if (!keep_) ::unlink(PartRecordPath(path_).c_str());
}

base::Result<base::ScopedTempPath> PartialDownload::finish() {
  ::unlink(PartRecordPath(path_).c_str());
  if (auto err = fd_.close(path_)) return base::fail(err);
  keep_ = true;  // the guard owns it now
  return base::ScopedTempPath(path_);
}

void PartialDownload::discard(const fs::path& part) {
  ::unlink(PartRecordPath(part).c_str());
  ::unlink(part.c_str());
}

base::Error PartialDownload::record(const std::string& validator) const {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return WritePartRecord(path_, {.url = artifact_.URL,
                                 .size = artifact_.Size,
                                 .sha256 = artifact_.SHA256,
                                 .validator = validator,
                                 .when = now.count()});
}

bool PartialDownload::recordedAs(const std::string& validator) const {
  const auto r = ReadPartRecord(path_);
  return r && r->url == artifact_.URL && r->size == artifact_.Size && r->sha256 == artifact_.SHA256 &&
         r->validator == validator;
}

}  // namespace update
