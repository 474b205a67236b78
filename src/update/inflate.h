// Raw deflate streams (as ZIP entries hold them) inflated piece by piece through zlib, so
// an entry of any size costs the same memory.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

struct z_stream_s;

namespace update {

// One stream at a time, reused through reset(). Input is fed in pieces of any size;
// output comes back in pieces written into the caller's buffer. Not thread-safe: one
// per worker.
class Inflater {
 public:
  Inflater();
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Begins a new stream (a new inflater is ready for its first); false when zlib has no
  // memory for one.
  bool reset();
  // The next input. It must stay valid until next() has returned an empty piece.
  void feed(std::string_view in);
  // The next piece of output, written into `out` (not empty); an empty piece once the
  // input fed so far is used up, the stream has ended, or it turned out damaged. Output
  // zlib still holds back after the last input byte is read comes out here as well.
  std::string_view next(std::span<char> out);

  bool ended() const { return state_ == State::ended; }
  bool damaged() const { return state_ == State::damaged; }
  // Once ended: the bytes of the last input that lay beyond the stream's end.
  std::size_t leftover() const;

 private:
  enum class State { running, ended, damaged };

  std::unique_ptr<z_stream_s> z_;
  State state_ = State::damaged;
  bool outputFull_ = false;  // the last step filled its buffer: more may be held back
};

}  // namespace update
