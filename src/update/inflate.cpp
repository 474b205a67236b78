/*
 * Implements Inflater on a heap-held z_stream in raw deflate mode. The constructor leaves the
 * inflater damaged if zlib cannot start, and reset() makes it ready for a new stream. feed()
 * points zlib at the caller's bytes without copying them, and next() runs inflate steps into the
 * caller's buffer until a piece comes out. leftover() reports the unread tail once the stream has
 * ended.
 */
#include "update/inflate.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace update {

Inflater::Inflater() : z_(std::make_unique<z_stream_s>()) {
  // Negative window bits mean a raw stream with no header or checksum; on failure z_ is dropped
  // and state_ keeps its damaged default, so the destructor and reset() see no stream.
  if (inflateInit2(z_.get(), -MAX_WBITS) == Z_OK) {
    state_ = State::running;
  } else {
    z_.reset();
  }
}

Inflater::~Inflater() {
  if (z_) inflateEnd(z_.get());
}

bool Inflater::reset() {
  outputFull_ = false;
  if (!z_ || inflateReset(z_.get()) != Z_OK) {
    state_ = State::damaged;
    return false;
  }
  z_->next_in = nullptr;
  // With no input counted, next() does nothing until feed() is called.
  z_->avail_in = 0;
  state_ = State::running;
  return true;
}

void Inflater::feed(std::string_view in) {
  // This also covers a null z_, because that only happens while the state is damaged.
  if (state_ != State::running) return;
  z_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z_->avail_in = static_cast<uInt>(in.size());
}

std::string_view Inflater::next(std::span<char> out) {
  // A buffer larger than uInt can count gets only uInt's maximum as room.
  const auto room = static_cast<uInt>(std::min<std::size_t>(out.size(), std::numeric_limits<uInt>::max()));
  // While outputFull_ is set, inflate runs even with no input left, since zlib may still hold
  // output.
  while (state_ == State::running && room > 0 && (z_->avail_in > 0 || outputFull_)) {
    z_->next_out = reinterpret_cast<Bytef*>(out.data());
    z_->avail_out = room;
    const uInt inBefore = z_->avail_in;
    const int rc = ::inflate(z_.get(), Z_NO_FLUSH);
    const std::size_t produced = room - z_->avail_out;
    outputFull_ = z_->avail_out == 0;
    // A step that reads nothing and writes nothing on non-empty input counts as damage, not as a
    // wait.
    if (rc == Z_STREAM_END) {
      state_ = State::ended;
    } else if ((rc != Z_OK && rc != Z_BUF_ERROR) || (produced == 0 && inBefore > 0 && z_->avail_in == inBefore)) {
      // Damaged, or stuck on input it cannot use.
      state_ = State::damaged;
      return {};
    }
    // A step that only read input, such as block header bytes, loops again instead of returning
    // empty.
    if (produced > 0) return {out.data(), produced};
  }
  return {};
}

std::size_t Inflater::leftover() const {
  return state_ == State::ended ? z_->avail_in : 0;
}

}  // namespace update
