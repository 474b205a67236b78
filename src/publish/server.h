// Serves one release folder over HTTP: files only, streamed, nothing outside the folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "base/error.h"

namespace publish {

inline constexpr char kDefaultServeAddr[] = "127.0.0.1";
inline constexpr std::int64_t kDefaultServePort = 8088;

struct ServeOptions {
  std::filesystem::path dir;
  std::string addr = kDefaultServeAddr;
  std::int64_t port = kDefaultServePort;  // 0: any free port
};

// Serves GET and HEAD for the regular files below `dir` until SIGINT or SIGTERM
// arrives, then finishes cleanly. Every file answer carries a strong ETag and
// Last-Modified; a single byte range is answered with 206, one past the end with 416,
// and If-Range falls back to the whole file for another version. Runs on the calling thread, which must be the
// only thread so far (the two signals are blocked for the whole process while it
// runs and delivered to one waiting thread). Standard error receives the line
// "orvn-publish: bereit auf http://<addr>:<port>/" once the port is bound, and one
// line per answer with its status and body bytes. Errors: the folder, the address, a port that is taken.
base::Error serve(const ServeOptions& options);

// The content type announced for a served file, by its name.
std::string contentTypeFor(const std::filesystem::path& name);

}  // namespace publish
