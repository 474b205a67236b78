/*
 * Tests for the file helpers and the exchange. Each test works in its own temporary folder and
 * checks both the effect on disk and the exact error text or code. They cover a round trip with a
 * mode, read errors (missing, too long, FIFO), swapping a file with a folder, removing a read-only
 * tree that holds a link leading outside it, and ScopedTempPath's removal, move and take.
 */
#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/exchange.h"
#include "support/temp_dir.h"

namespace base {
namespace {

TEST(Files, WriteThenReadRoundTripsWithMode) {
  testing_support::TempDir dir;
  auto p = dir / "f.txt";
  ASSERT_FALSE(writeFile(p, "hallo", 0600));
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto data = readFile(p);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, "hallo");
  EXPECT_FALSE(syncPath(p));
  EXPECT_FALSE(syncPath(dir.path()));
}

TEST(Files, ReadErrorsKeepPathAndCode) {
  testing_support::TempDir dir;
  auto missing = readFile(dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + (dir / "nope").string() + ": No such file or directory");
  EXPECT_TRUE(isNotExist(missing.error()));

  ASSERT_FALSE(writeFile(dir / "big", std::string(100, 'x')));
  // 99 is one byte short of the 100 written, so the read fails; a limit of exactly 100 succeeds.
  auto tooBig = readFile(dir / "big", 99);
  ASSERT_FALSE(tooBig);
  EXPECT_FALSE(isNotExist(tooBig.error()));
  EXPECT_TRUE(readFile(dir / "big", 100));

  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  auto fifo = readFile(dir / "fifo");  // must not wait for a writer
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().text(), (dir / "fifo").string() + ": keine reguläre Datei");
}

}  // namespace
TEST(Files, ExchangeSwapsFilesAndFoldersInOneStep) {
  testing_support::TempDir dir;
  ASSERT_FALSE(writeFile(dir / "a", "file a"));
  ASSERT_EQ(::mkdir((dir / "b").c_str(), 0755), 0);
  ASSERT_FALSE(writeFile(dir / "b" / "inside", "in b"));
  // After the swap b is the file and a the folder, each holding what the other held.
  ASSERT_FALSE(exchangePaths(dir / "a", dir / "b"));
  EXPECT_EQ(readFile(dir / "b").value_or(""), "file a");
  EXPECT_EQ(readFile(dir / "a" / "inside").value_or(""), "in b");

  // A missing entry fails with ENOENT, which is not one of the codes that mean no support.
  auto err = exchangePaths(dir / "a", dir / "missing");
  EXPECT_TRUE(isNotExist(err)) << err.text();
  EXPECT_FALSE(exchangeUnsupported(err));
  EXPECT_TRUE(exchangeUnsupported(pathError("exchange", dir / "a", EINVAL)));
}

TEST(Files, RemoveTreeTakesReadOnlyFoldersAndNeverFollowsLinks) {
  testing_support::TempDir dir;
  const fs::path tree = dir / "tree";
  ASSERT_EQ(::mkdir((dir / "outside").c_str(), 0755), 0);
  ASSERT_FALSE(writeFile(dir / "outside" / "keep", "k"));
  ASSERT_EQ(::mkdir(tree.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((tree / "sub").c_str(), 0755), 0);
  ASSERT_FALSE(writeFile(tree / "sub" / "f", "x", 0444));
  ASSERT_EQ(::symlink((dir / "outside").c_str(), (tree / "sub" / "link").c_str()), 0);
  // sub gets mode 0 and tree 0555, so removal must first grant itself access, and the link must be
  // removed rather than followed, which leaves keep in place.
  ASSERT_EQ(::chmod((tree / "sub").c_str(), 0), 0);
  ASSERT_EQ(::chmod(tree.c_str(), 0555), 0);
  EXPECT_FALSE(removeTree(tree));
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_EQ(readFile(dir / "outside" / "keep").value_or(""), "k");
  EXPECT_FALSE(removeTree(tree)) << "a missing tree is fine";
}

TEST(ScopedTempPath, RemovesFileOrTreeUnlessTaken) {
  testing_support::TempDir dir;
  const fs::path tree = dir / "tree", file = dir / "file", kept = dir / "kept";
  fs::create_directories(tree / "sub");
  ASSERT_FALSE(writeFile(tree / "sub" / "f", "x"));
  ASSERT_EQ(::chmod((tree / "sub").c_str(), 0500), 0);  // as archives often leave folders
  ASSERT_FALSE(writeFile(file, "x"));
  ASSERT_FALSE(writeFile(kept, "x"));
  {
    ScopedTempPath removeTree(tree), removeFile(file), keep(kept), missing(dir / "missing");
    // The move hands the path to moved and empties removeFile, so the file is removed exactly
    // once.
    ScopedTempPath moved(std::move(removeFile));
    // take() returns the path and leaves the guard empty, so kept survives the scope.
    EXPECT_EQ(keep.take(), kept);
    EXPECT_TRUE(fs::exists(tree));
  }
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(fs::exists(kept));
}

}  // namespace base
