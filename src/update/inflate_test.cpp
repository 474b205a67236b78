/*
 * Checks Inflater against raw deflate streams made by zlib. Compressed data is fed in pieces of
 * several sizes and drained through small or large buffers. The checks cover the exact round trip,
 * reuse through reset(), a stream cut short, empty input, damage, and bytes left after the end.
 */
#include "update/inflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

namespace update {
namespace {

// Uses the same raw format as Inflater at level 9; a deflateBound-sized buffer lets one Z_FINISH
// call finish, and the result is trimmed to total_out.
std::string rawDeflate(const std::string& data) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Noise between long runs: matches far longer than a small output buffer, so zlib often
// fills the buffer with output still to come.
std::string sample() {
  // The fixed seed keeps the data identical on every run: 40 rounds of 500 random bytes plus runs
  // of 3000 + 97·i bytes, 215660 bytes in all.
  std::mt19937 rng(7);
  std::string data;
  for (int i = 0; i < 40; ++i) {
    for (int j = 0; j < 500; ++j) data += static_cast<char>(rng());
    data.append(3000 + i * 97, static_cast<char>('a' + i % 26));
  }
  return data;
}

struct Outcome {
  std::string out;
  bool ended = false;
  bool damaged = false;
  std::size_t leftover = 0;
};

// Feeds consecutive pieces of inPiece bytes, the last possibly shorter, and drains next() after
// each one. Feeding stops once the stream has ended or is damaged. `packed` outlives every piece,
// as feed() requires.
Outcome inflateInPieces(Inflater& inflater, std::string_view packed, std::size_t inPiece, std::size_t outSize) {
  Outcome o;
  std::vector<char> buffer(outSize);
  for (std::size_t at = 0; at < packed.size() && !inflater.ended() && !inflater.damaged(); at += inPiece) {
    inflater.feed(packed.substr(at, inPiece));
    for (std::string_view piece; !(piece = inflater.next(buffer)).empty();) o.out.append(piece);
  }
  o.ended = inflater.ended();
  o.damaged = inflater.damaged();
  o.leftover = inflater.leftover();
  return o;
}

TEST(Inflater, GivesTheWholeStreamWhateverThePieceSizes) {
  const std::string data = sample();
  const std::string packed = rawDeflate(data);
  struct Case {
    std::size_t inPiece, outSize;
  } cases[] = {{packed.size(), 1 << 20}, {packed.size(), 7}, {1, 4096}, {1, 1}, {333, data.size()}, {4096, 258}};
  Inflater inflater;  // reused, as the workers reuse theirs
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "input pieces " << c.inPiece << ", output buffer " << c.outSize);
    ASSERT_TRUE(inflater.reset());
    const Outcome o = inflateInPieces(inflater, packed, c.inPiece, c.outSize);
    EXPECT_TRUE(o.ended);
    EXPECT_FALSE(o.damaged);
    EXPECT_EQ(o.leftover, 0u);
    EXPECT_TRUE(o.out == data) << o.out.size() << " of " << data.size() << " bytes";
  }
}

TEST(Inflater, TellsACutDamagedOrOverlongStream) {
  const std::string data = sample();
  const std::string packed = rawDeflate(data);
  std::string corrupt = packed;
  corrupt[0] = '\xff';  // block type 3 does not exist
  struct Case {
    const char* name;
    std::string packed;
    bool ended, damaged;
    std::size_t leftover;
  } cases[] = {
      {"cut short", packed.substr(0, packed.size() - 1), false, false, 0},
      {"empty", "", false, false, 0},
      {"damaged", corrupt, false, true, 0},
      {"bytes after its end", packed + "xyz", true, false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Inflater inflater;
    // The whole stream goes in one piece, so leftover counts exactly the appended bytes, 3 in the
    // last case.
    const Outcome o = inflateInPieces(inflater, c.packed, c.packed.size(), 4096);
    EXPECT_EQ(o.ended, c.ended);
    EXPECT_EQ(o.damaged, c.damaged);
    EXPECT_EQ(o.leftover, c.leftover);
    if (!c.damaged) {
      // A stream that was cut or never started still gives only correct output, a prefix of the
      // data.
      EXPECT_TRUE(data.starts_with(o.out));
    }
  }
}

}  // namespace
}  // namespace update
