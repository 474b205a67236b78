// Serves one release folder over HTTP: files only, streamed, nothing outside the folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "base/error.h"

namespace publish {

inline constexpr char kDefaultServeAddr[] = "127.0.0.1";
inline constexpr std::int64_t kDefaultServePort = 8088;
// A launcher holds a handful at once (the manifest, a few ranges in flight); a room
// of players behind one address is the rare case that needs more.
inline constexpr std::int64_t kDefaultPerAddressLimit = 16;
// A client sends its request head in one piece; this is ample for a slow network.
inline constexpr std::chrono::seconds kDefaultRequestDeadline{20};

struct ServeOptions {
  std::filesystem::path dir;
  std::string addr = kDefaultServeAddr;
  std::int64_t port = kDefaultServePort;  // 0: any free port
  // Connections one client address may hold at once; more are closed as they arrive.
  std::int64_t perAddressLimit = kDefaultPerAddressLimit;
  // How long a request may take to arrive (see RequestDeadlines), counted from the
  // connection's start or the end of the previous answer, however slowly it trickles in.
  std::chrono::seconds requestDeadline = kDefaultRequestDeadline;
};

// Serves GET and HEAD for the regular files below `dir` (never hidden names or private
// keys, see openServedFile) until SIGINT or SIGTERM arrives, then finishes cleanly. Every file answer carries a strong
// ETag and Last-Modified; a single byte range is answered with 206, one past the end with 416, and If-Range falls back
// to the whole file for another version. Runs on the calling thread, which must be the only thread so far (the two
// signals are blocked for the whole process while it runs and delivered to one waiting thread). Standard error receives
// the line "orvn-publish: bereit auf http://<addr>:<port>/" once the port is bound, and one line per answer with its
// status and body bytes (and why a file was refused), and one per connection cut at its deadline. Errors: the folder,
// the address, a port that is taken, limits below 1.
base::Error serve(const ServeOptions& options);

// The content type announced for a served file, by its name.
std::string contentTypeFor(const std::filesystem::path& name);

}  // namespace publish
