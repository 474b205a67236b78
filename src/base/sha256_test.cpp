/*
 * Checks that a copied Sha256 continues from its source's state, and that hashFile and addFile
 * respect the stated size, the limit and cancellation on a real temporary file.
 */
#include "base/sha256.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

#include "base/files.h"
#include "base/text.h"
#include "support/temp_dir.h"

namespace base {
namespace {

std::string hexOf(const std::optional<Sha256Digest>& d) {
  return d ? encodeHex(*d) : "none";
}

// The expected hex digest of "abc"; the first check ties it to sha256.
constexpr std::string_view kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(Sha256, CopyGoesOnFromTheOriginalsState) {
  EXPECT_EQ(hexOf(sha256("abc")), kAbc);
  Sha256 prefix;
  prefix.add("a", 1);
  Sha256 first(prefix), second(prefix);
  first.add("bc", 2);
  second.add("bc", 2);
  EXPECT_EQ(hexOf(first.finish()), kAbc);
  EXPECT_EQ(hexOf(second.finish()), kAbc);
}

TEST(Sha256, FileMustHoldExactlyTheStatedBytes) {
  testing_support::TempDir dir;
  const std::string big(kHashBuffer + 7, 'x');  // more than one read
  ASSERT_FALSE(writeFile(dir / "big", big));
  UniqueFd fd(::open((dir / "big").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  struct Case {
    std::uint64_t size;
    bool found;
  } cases[] = {{big.size(), true}, {big.size() - 1, false}, {big.size() + 1, false}, {0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(hexOf(hashFile(fd.get(), c.size)), c.found ? hexOf(sha256(big)) : "none");
  }

  Sha256 sha;
  auto prefix = addFile(sha, fd.get(), 3);
  ASSERT_TRUE(prefix);
  EXPECT_EQ(*prefix, 3u);
  EXPECT_EQ(hexOf(sha.finish()), hexOf(sha256("xxx")));

  std::uint64_t seen = 0;
  auto stopped = addFile(sha, fd.get(), big.size(), [&](std::uint64_t n) {
    seen += n;
    return false;
  });
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(isCancelled(stopped.error()));
  // The callback sees the first full buffer and stops the read, so seen is kHashBuffer rather than
  // the file size.
  EXPECT_EQ(seen, kHashBuffer);
}

}  // namespace
}  // namespace base
