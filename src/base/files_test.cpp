#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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
}  // namespace base
