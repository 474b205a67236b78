// Single byte ranges of a served file, and the validators that guard them.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace publish {

// What a GET's Range header asks of a file of `size` bytes.
struct RangeAnswer {
  enum class Kind {
    whole,          // no usable range: the whole file, 200
    part,           // one satisfiable range: 206 with first..first+length-1
    unsatisfiable,  // 416
  };
  Kind kind = Kind::whole;
  std::uint64_t first = 0;
  std::uint64_t length = 0;
};

// Reads a Range header value. Anything but one well-formed byte range is answered with
// the whole file: an unknown unit or bad syntax is ignored, as HTTP asks, and several
// ranges are allowed to be answered whole, which spares a multipart body. A range that
// starts at or past the end (or asks for a zero-length suffix) is unsatisfiable; an end
// past the file is cut to the file.
RangeAnswer parseRange(std::string_view header, std::uint64_t size);

// The validators of one version of a file.
struct FileValidators {
  std::string etag;          // strong, quoted
  std::string lastModified;  // HTTP date
  // A date identifies the content only when the file was last changed at least a second
  // before now; otherwise another change within the same second would share it.
  bool dateIsStrong = false;
};

// Size, modification time to the nanosecond and inode: a file rewritten in place or
// replaced by a rename gets another tag.
FileValidators validatorsFor(std::uint64_t size, timespec modified, std::uint64_t inode, std::time_t now);

// Whether an If-Range value names this version (strong comparison; a date must match
// Last-Modified exactly and be strong). Otherwise the whole file is sent.
bool ifRangeMatches(std::string_view ifRange, const FileValidators& current);

// "Sun, 06 Nov 1994 08:49:37 GMT", independent of the locale.
std::string httpDate(std::time_t t);

}  // namespace publish
