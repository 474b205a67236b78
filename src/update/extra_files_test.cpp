/*
 * Tests carrying the player's entries out of an installed client into a finished build of the same
 * client beside it. SetUp installs a three-file archive and builds it a second time as the staging
 * tree, then snapshots that build, so each test can add entries to the install, call
 * CarryExtraFiles and compare only what the build gained. treeOf turns a tree into a map from
 * relative path to kind, mode and bytes or link target, so whole trees compare with plain
 * equality. One test swaps the hard-link function, and TearDown puts the real linkat back.
 */
#include "update/extra_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>

#include "base/files.h"
#include "support/error_matchers.h"
#include "support/read_text.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"
#include "update/install.h"

namespace update {
namespace {

namespace fs = std::filesystem;
using testing_support::FailedWith;
using testing_support::Succeeded;

// Every entry below `root`: a folder's mode, a link's target, a file's mode and bytes.
std::map<std::string, std::string> treeOf(const fs::path& root) {
  // Keys are paths relative to `root`, so the install and the build map to comparable keys.
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    // lstat, not stat, so a link is described as itself; an entry that vanished while iterating is
    // skipped.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    // Only permission bits are kept, so the type bits drop out: a 0600 save shows as "600" and a
    // 0750 folder as "750".
    const std::string mode = fmt::format("{:o}", st.st_mode & 07777);
    const std::string rel = it->path().lexically_relative(root).string();
    if (S_ISLNK(st.st_mode)) {
      // A link is recorded by its target text, so a dangling link such as "kaputt" -> "nirgends"
      // still compares equal across trees.
      out[rel] = "link " + fs::read_symlink(it->path()).string();
    } else if (S_ISDIR(st.st_mode)) {
      out[rel] = "folder " + mode;
    } else {
      out[rel] = "file " + mode + " " + testing_support::readText(it->path());
    }
  }
  return out;
}

// The entries of `tree` at `paths`.
std::map<std::string, std::string> only(const std::map<std::string, std::string>& tree,
                                        const std::vector<std::string>& paths) {
  std::map<std::string, std::string> out;
  // A missing path maps to "<fehlt>" instead of throwing, so an entry absent on one side shows up
  // as a readable mismatch.
  for (const auto& p : paths) out[p] = tree.count(p) != 0 ? tree.at(p) : "<fehlt>";
  return out;
}

ino_t inodeOf(const fs::path& p) {
  struct stat st {};
  // lstat, so a link's own inode is compared; 0 when the path cannot be read.
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// An installed client and a finished build of the same client beside it, as a repair
// has them right before the swap.
class CarryTest : public testing::Test {
 protected:
  void SetUp() override {
    // The archive holds one executable and two data files; every other path a test writes belongs
    // to the player.
    testing_support::ZipBuilder(root_ / "client.zip")
        .file("bin/game", "#!/bin/sh\n", 0755)
        .file("data/a.pak", "aaaa")
        .file("data/b.pak", "bbbb")
        .write();
    ASSERT_THAT(InstallClientWithExecutable(root_ / "client.zip", install_, "1.0.0", "bin/game"), Succeeded());
    // A second build of the same archive stands in the staging tree; its own record names the same
    // files as the install's.
    auto built =
        BuildClientFromArchive(base::Context::background(), root_ / "client.zip", install_, "1.0.0", "bin/game");
    ASSERT_TRUE(built.has_value()) << built.error().text();
    staging_.emplace(std::move(*built));
    // The snapshot that added() subtracts; tests that change the build on purpose take it again.
    build_ = treeOf(staging());
  }
  // Restores the real hard link after every test, including one that failed midway while the link
  // was swapped out.
  void TearDown() override { detail::linkExtra = &::linkat; }

  const fs::path& staging() const { return staging_->path(); }
  void write(const fs::path& rel, const std::string& text, mode_t mode = 0644) {
    fs::create_directories((install_ / rel).parent_path());
    ASSERT_THAT(base::writeFile(install_ / rel, text, mode), Succeeded());
    // The mode is set again after writing, so the tree records exactly `mode` whatever the write
    // itself left.
    ASSERT_EQ(::chmod((install_ / rel).c_str(), mode), 0);
  }
  // What the build holds now beyond what it held as built.
  std::map<std::string, std::string> added() {
    // Each entry of the snapshot must be unchanged and is erased; only what the carry brought
    // along remains.
    auto now = treeOf(staging());
    for (const auto& [rel, what] : build_) {
      // operator[] yields an empty string for an entry the build lost, so a removed client file
      // fails here too.
      EXPECT_EQ(now[rel], what) << rel << " of the build changed";
      now.erase(rel);
    }
    return now;
  }

  testing_support::TempDir root_;
  fs::path install_ = root_ / "client";
  std::optional<base::ScopedTempPath> staging_;
  std::map<std::string, std::string> build_;
};

// Covers files in new and client folders, a read-only folder, an empty folder, file and folder
// links and a dangling link, while a damaged client file and a marker must stay behind.
TEST_F(CarryTest, CarriesWhatThePlayerAddedAndNothingOfTheClients) {
  write("saves/flug.sav", "Spielstand", 0600);
  write("data/user.cfg", "fov=90");
  fs::create_directories(install_ / "mods/leer");
  fs::permissions(install_ / "mods/leer", fs::perms(0750));
  write("archiv/alt.sav", "alt");
  // The folder is made read-only only after its file exists, so the carry must still fill the
  // build's copy of it.
  fs::permissions(install_ / "archiv", fs::perms(0500));
  fs::create_symlink("flug.sav", install_ / "saves/aktuell");
  fs::create_directories(root_ / "draussen");
  // A folder link pointing outside the install; the carry must recreate the link, never write into
  // its target.
  fs::create_directory_symlink(root_ / "draussen", install_ / "extern");
  fs::create_symlink("nirgends", install_ / "kaputt");
  // The client's own files, damaged or not, and the launcher's markers stay behind.
  write("data/a.pak", "kaputt");
  write(".orvn-index.json.neu", "halb");
  // Taken after every change, so it also proves the install is only read.
  const auto installed = treeOf(install_);

  ASSERT_THAT(CarryExtraFiles(base::Context::background(), install_, staging()), Succeeded());
  // data/a.pak and the marker are absent from the expected list, so carrying either fails the
  // test.
  EXPECT_EQ(added(), only(installed, {"archiv", "archiv/alt.sav", "data/user.cfg", "extern", "kaputt", "mods",
                                      "mods/leer", "saves", "saves/aktuell", "saves/flug.sav"}));
  EXPECT_EQ(installed.at("archiv"), "folder 500");
  EXPECT_EQ(installed.at("mods/leer"), "folder 750");
  EXPECT_EQ(treeOf(install_), installed) << "the installed client is only read";
  EXPECT_TRUE(fs::is_empty(root_ / "draussen")) << "no link is followed";
  // One file in both trees until the swap, so a crash leaves it wherever the client is.
  EXPECT_EQ(inodeOf(staging() / "saves/flug.sav"), inodeOf(install_ / "saves/flug.sav"));
  EXPECT_EQ(inodeOf(staging() / "saves/aktuell"), inodeOf(install_ / "saves/aktuell"));
}

TEST_F(CarryTest, WithoutARecordTheBuildSaysWhatIsTheClients) {
  // Without the install's record, the build's record alone decides that data/a.pak is the
  // client's, so only notiz.txt comes along.
  fs::remove(install_ / ".orvn-index.json");
  write("data/a.pak", "kaputt");
  write("notiz.txt", "merken");
  ASSERT_THAT(CarryExtraFiles(base::Context::background(), install_, staging()), Succeeded());
  EXPECT_EQ(added(), only(treeOf(install_), {"notiz.txt"}));
}

// First run: a player file already hard-linked with a file of the build must be copied, while
// other files are still linked; second run: every hard link is refused.
TEST_F(CarryTest, CopiesWhereHardLinksAreRefusedOrWouldShareAFileWithTheBuild) {
  write("saves/flug.sav", "Spielstand", 0600);
  fs::create_symlink("flug.sav", install_ / "saves/aktuell");
  // The build's copy of data/b.pak was linked from the player's file of the same content.
  write("saves/b-kopie.pak", "bbbb");
  fs::remove(staging() / "data/b.pak");
  // saves/b-kopie.pak and the build's data/b.pak now share one inode.
  fs::create_hard_link(install_ / "saves/b-kopie.pak", staging() / "data/b.pak");
  build_ = treeOf(staging());
  // A time far in the past, so a copy that did not carry its times would differ from the original
  // below.
  const struct timespec old[2] = {{1'000'000, 0}, {1'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (install_ / "saves/flug.sav").c_str(), old, 0), 0);

  ASSERT_THAT(CarryExtraFiles(base::Context::background(), install_, staging()), Succeeded());
  EXPECT_NE(inodeOf(staging() / "saves/b-kopie.pak"), inodeOf(staging() / "data/b.pak"));
  EXPECT_EQ(inodeOf(staging() / "saves/flug.sav"), inodeOf(install_ / "saves/flug.sav"));

  // A file system without hard links.
  fs::remove_all(staging() / "saves");
  detail::linkExtra = [](int, const char*, int, const char*, int) {
    // EPERM as a file system without hard links reports it; the carry must fall back to copying.
    errno = EPERM;
    return -1;
  };
  ASSERT_THAT(CarryExtraFiles(base::Context::background(), install_, staging()), Succeeded());
  // The link saves/aktuell still arrives, made anew rather than hard-linked.
  EXPECT_EQ(added(), only(treeOf(install_), {"saves", "saves/aktuell", "saves/b-kopie.pak", "saves/flug.sav"}));
  EXPECT_NE(inodeOf(staging() / "saves/flug.sav"), inodeOf(install_ / "saves/flug.sav"));
  EXPECT_EQ(fs::last_write_time(staging() / "saves/flug.sav"), fs::last_write_time(install_ / "saves/flug.sav"));
}

TEST_F(CarryTest, APlayersFolderInTheClientsPlaceIsRefused) {
  // Empty, it holds nothing to keep and gives way to the client's file.
  fs::remove(install_ / "data/b.pak");
  fs::create_directory(install_ / "data/b.pak");
  ASSERT_THAT(CarryExtraFiles(base::Context::background(), install_, staging()), Succeeded());
  // The empty folder is not carried, and the build keeps its file unchanged.
  EXPECT_EQ(added(), (std::map<std::string, std::string>{}));

  write("data/b.pak/mod.cfg", "x");
  EXPECT_THAT(CarryExtraFiles(base::Context::background(), install_, staging()),
              FailedWith("Eigene Dateien übernehmen: \"data/b.pak\": an dieser Stelle liegt eine Datei des Clients"));
  // The failed carry leaves the player's file in the install untouched.
  EXPECT_EQ(testing_support::readText(install_ / "data/b.pak/mod.cfg"), "x");

  auto [ctx, cancel] = base::withCancel(base::Context::background());
  // Cancelled before the call, so the first check between entries already stops it.
  cancel();
  EXPECT_TRUE(base::isCancelled(CarryExtraFiles(ctx, install_, staging())));
}

}  // namespace
}  // namespace update
