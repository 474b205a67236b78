#include "publish/served_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "support/error_matchers.h"
#include "support/temp_dir.h"

namespace publish {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

TEST(OpenServedFile, ServesFilesInsideAndRefusesEverythingElse) {
  testing_support::TempDir tmp;
  const fs::path root = tmp / "release";
  fs::create_directories(root / "files");
  fs::create_directories(tmp / "outside");
  ASSERT_FALSE(base::writeFile(root / "manifest.json", "{}"));
  ASSERT_FALSE(base::writeFile(root / "files" / "c.zip", "zip!"));
  ASSERT_FALSE(base::writeFile(tmp / "secret", "geheim"));
  ASSERT_FALSE(base::writeFile(tmp / "outside" / "secret", "geheim"));
  fs::create_symlink(tmp / "secret", root / "link-out");
  fs::create_symlink("../../secret", root / "files" / "relative-link-out");
  fs::create_symlink(tmp / "outside", root / "dir-link-out");
  fs::create_symlink("files/c.zip", root / "link-in");
  fs::create_symlink(root / "files", root / "dir-link-in");
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0644), 0);

  auto opened = openServedRoot(root);
  ASSERT_TRUE(opened) << opened.error().text();
  struct Case {
    std::string path;
    int status;  // 200: served
    std::int64_t size = 0;
  };
  const std::vector<Case> cases = {
      {"/manifest.json", 200, 2},
      {"/files/c.zip", 200, 4},
      {"//files/./c.zip", 200, 4},
      {"/link-in", 200, 4},
      {"/dir-link-in/c.zip", 200, 4},
      {"/", 404},
      {"", 404},
      {"/files", 404},
      {"/files/", 404},
      {"/missing.zip", 404},
      {"/manifest.json/x", 404},
      {"/../secret", 403},
      {"/files/../manifest.json", 403},
      {"/..", 403},
      {"/link-out", 403},
      {"/files/relative-link-out", 403},
      {"/dir-link-out/secret", 403},
      {"/fifo", 403},
      {"/manifest.json\0x"s, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto file = openServedFile(*opened, c.path);
    if (c.status == 200) {
      ASSERT_TRUE(file) << file.error().text();
      EXPECT_EQ(file->size, c.size);
      EXPECT_TRUE(file->fd);
    } else {
      ASSERT_FALSE(file);
      EXPECT_EQ(servedStatus(file.error()), c.status) << file.error().text();
    }
  }
}

TEST(OpenServedFile, RootThatIsALinkIsServedByItsTarget) {
  testing_support::TempDir tmp;
  fs::create_directories(tmp / "real");
  ASSERT_FALSE(base::writeFile(tmp / "real" / "a", "x"));
  fs::create_directory_symlink(tmp / "real", tmp / "alias");
  auto opened = openServedRoot(tmp / "alias");
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_TRUE(openServedFile(*opened, "/a"));
  EXPECT_FALSE(openServedRoot(tmp / "real" / "a"));
  EXPECT_FALSE(openServedRoot(tmp / "missing"));
}

}  // namespace
}  // namespace publish
