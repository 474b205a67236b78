// Verified artifact download: streamed to a file, size and SHA-256 checked, flushed.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "update/http.h"
#include "update/manifest.h"

namespace update {

// The largest client archive downloaded: 8 GiB. A limit of 0 or less means this.
inline constexpr std::int64_t kClientDownloadLimit = std::int64_t{8} << 30;

// Bytes written so far and the expected total (the stated size when above 0,
// else the announced length, else -1). Runs on the downloading thread between
// chunks; must be short and must not call back into the download.
using ProgressFunc = std::function<void(std::int64_t written, std::int64_t total)>;

// Downloads `artifact` (URL, SHA256, Size) with `http` into `dest` (mode 0600),
// reading at most limit + 1 bytes. On success `dest` holds exactly the verified
// bytes, flushed to stable storage. On failure `dest` is deleted when it had been
// opened, untouched otherwise. A link at `dest` is refused, not followed. A
// cancelled ctx stays recognisable (base::isCancelled).
base::Error Download(const base::Context& ctx, HttpClient& http, const std::filesystem::path& dest,
                     std::int64_t limit, const ProgressFunc& progress, const Artifact& artifact);

// A stated SHA-256 digest: 64 hexadecimal digits in either letter case, white space
// around them ignored; nullopt for anything else.
std::optional<std::array<unsigned char, 32>> decodeDigest(std::string_view hex);

// As Download, but written through `fd`, a regular file the caller created and keeps
// open, so no name is opened again and no link can be followed in between. The file is
// truncated first; on failure it is emptied and left to the caller, who owns its name;
// on success it holds the verified bytes and stays open. It is not flushed: such a file
// is a temporary one, read back at once, whose digest is known; a crash leaves it to
// the caller's clean-up, and whatever is made from it is flushed on its own.
// `pathForErrors` names it in messages.
base::Error DownloadTo(const base::Context& ctx, HttpClient& http, int fd, const std::filesystem::path& pathForErrors,
                       std::int64_t limit, const ProgressFunc& progress, const Artifact& artifact);

// Continuing a download into a file that already holds its first bytes. The caller
// fills `kept` and `validator` from what it kept; DownloadTo re-reads those bytes for
// the running digest and asks for the rest with Range and If-Range. Only a 206 that
// starts exactly at `kept` and whose total is the stated size continues the file; a
// 200 starts it again with that body, and any other answer starts it again with a new
// request. A digest that fails after continuing starts the download once more from
// zero. Unlike a plain DownloadTo, a failed transfer leaves the received bytes in the
// file, flushed to it, for a later run to continue; a full disk (ENOSPC, EDQUOT) leaves
// what could be written. A digest or size that fails empties the file, as ever.
struct Resume {
  // In: bytes at the start of the file to continue after (0: start afresh).
  // Out, after a failure: the bytes the file holds, all from one response.
  std::int64_t kept = 0;
  // In: the server's validator (strong ETag or Last-Modified) of the kept bytes.
  // Out: the validator of the response the file's bytes came from.
  std::string validator;
  // Called once the file's bytes come from a response with this validator
  // (possibly empty), before the first of its bytes is written.
  std::function<void(const std::string& validator)> accepted;
  // Out: the kept bytes were continued (a 206 was accepted).
  bool continued = false;
};

// As DownloadTo, continuing what `fd` holds as `resume` describes.
base::Error DownloadTo(const base::Context& ctx, HttpClient& http, int fd, const std::filesystem::path& pathForErrors,
                       std::int64_t limit, const ProgressFunc& progress, const Artifact& artifact, Resume& resume);

class ArtifactSink;

// DownloadTo's verified writer, for a response that another request brought: the
// caller hands it the response head and every body chunk as a ResponseHandler gets
// them, and then the transfer's outcome to finish. Same checks and the same treatment
// of `fd` as DownloadTo; `pathForErrors` and `artifact` are copied. Used on the thread
// that receives the body.
class ArtifactWriter : public ResponseHandler {
 public:
  ArtifactWriter(int fd, const std::filesystem::path& pathForErrors, std::int64_t limit, const ProgressFunc& progress,
                 const Artifact& artifact);
  ~ArtifactWriter() override;
  ArtifactWriter(const ArtifactWriter&) = delete;
  ArtifactWriter& operator=(const ArtifactWriter&) = delete;

  // Refuses any status but 200.
  base::Error onResponse(const Response& response) override;
  base::Error onBody(std::string_view chunk) override;
  // Once the transfer has ended with `transferErr` (empty: the body is complete):
  // DownloadTo's result.
  base::Error finish(const base::Error& transferErr);

 private:
  std::unique_ptr<ArtifactSink> sink_;
  Artifact artifact_;
};

// Compares in time independent of where the sequences differ.
bool equalBytes(std::span<const unsigned char> a, std::span<const unsigned char> b);

}  // namespace update
