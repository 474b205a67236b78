/*
 * Tests ExtractZIP, CheckZIP, entryPath and cleanSlashPath against archives that ZipBuilder writes
 * and that ZipBytes then changes byte by byte, so damaged, lying or hostile entries can be fed in.
 * ExtractTest clears the file-creation mask for each test and gives it a temporary folder holding
 * in.zip and out; tests that need several fresh destinations use subfolders of out or their own
 * TempDir. Each test checks the returned error text and code, the bytes written, modes read with
 * lstat and the whole tree left behind, so it pins down both what was written and what was not.
 */
#include "update/archive.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <tuple>

#include "base/files.h"
#include "base/quote.h"
#include "support/error_matchers.h"
#include "support/read_text.h"
#include "support/temp_dir.h"
#include "support/zip_builder.h"

namespace update {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing_support::FailedStartingWith;
using testing_support::FailedWith;
using testing_support::Succeeded;
using testing_support::TempDir;
using testing_support::ZipBuilder;
using testing_support::ZipBytes;

using testing_support::readText;

// lstat rather than stat, so a link reports its own type and not its target's. A missing path
// gives 0, which matches no expected mode and so fails any comparison.
mode_t modeOf(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode : 0;
}

// Every path below `root`, relative, folders marked with a trailing "/".
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // Relative names let expectations be written without the temporary folder's name. is_directory
    // follows links, so the is_symlink test keeps a link to a folder from gaining the "/". The
    // iterator does not descend through links by default.
    out.insert(e.path().lexically_relative(root).string() + (e.is_directory() && !e.is_symlink() ? "/" : ""));
  }
  return out;
}

// Runs with no file-creation mask so the modes under test show unchanged.
class ExtractTest : public testing::Test {
 protected:
  // umask returns the previous mask, which TearDown restores. With a mask of 0, the expected modes
  // are exactly what extraction asks for.
  void SetUp() override { savedMask_ = ::umask(0); }
  void TearDown() override { ::umask(savedMask_); }

  fs::path archive() const { return dir_ / "in.zip"; }
  fs::path dest() const { return dir_ / "out"; }

  TempDir dir_;
  mode_t savedMask_ = 022;
};

TEST_F(ExtractTest, WritesFilesFoldersAndModes) {
  // 3 << 20 is 3 MiB. The multiply-and-shift varies the bytes, and the entry is stored, so the
  // large stored path is exercised.
  std::string big(3 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 5);
  // Covers Unix modes with set-ID, sticky and no bits, DOS-style attributes from three host
  // systems, a FIFO mode, names that need cleaning, and a backslash that must stay part of the
  // name.
  ZipBuilder(archive())
      .folder("game/", 0700)
      .file("game/run", "#!/bin/sh\n", 0755)
      .file("game/data.bin", big, 0640, ZIP_CM_STORE)
      .file("game/suid", "x", 04755)
      .file("game/sticky", "x", 01666)
      .file("game/nomode", "x", 0)
      .file("deep/er/missing/folders.txt", "nested", 0644)
      .entry("dos/plain.txt", "dos", ZIP_OPSYS_DOS, 0x20)
      .entry("dos/readonly.txt", "ro", ZIP_OPSYS_DOS, ZipBuilder::kDosReadOnly)
      .entry("dos/sub", "", ZIP_OPSYS_DOS, ZipBuilder::kDosFolder)
      .entry("ntfs.txt", "n", ZIP_OPSYS_WINDOWS_NTFS, ZipBuilder::kDosReadOnly)
      .entry("amiga.txt", "a", ZIP_OPSYS_AMIGA, 0xffffffff)
      .entry("fifo", "stored content", ZIP_OPSYS_UNIX, (S_IFIFO | 0600u) << 16)
      .file("a/./b//c", "cleaned")
      .file("x/../y", "up and back")
      .file("back\\slash", "not a separator")
      .write();

  ASSERT_THAT(ExtractZIP(archive(), dest()), Succeeded());

  fs::path d = dest();
  // The destination is created by extraction itself, so its 0755 appears here unmasked.
  EXPECT_EQ(modeOf(d) & 07777, 0755u);
  EXPECT_EQ(readText(d / "game/run"), "#!/bin/sh\n");
  EXPECT_EQ(readText(d / "game/data.bin"), big);
  EXPECT_EQ(readText(d / "deep/er/missing/folders.txt"), "nested");
  // The FIFO entry's type bits are dropped: it lands as a regular file holding its stored bytes.
  EXPECT_EQ(readText(d / "fifo"), "stored content");
  EXPECT_EQ(readText(d / "a/b/c"), "cleaned");
  EXPECT_EQ(readText(d / "y"), "up and back");
  EXPECT_EQ(readText(d / "back\\slash"), "not a separator");

  // Worked cases: 04755 loses the set-ID bit to give 0755, 01666 loses the sticky bit to give
  // 0666, a stored 0 gives 0644, a DOS read-only entry gives 0444 and one without that flag gives
  // 0666. The Amiga entry's all-ones attributes are not used and it gets 0644.
  struct {
    const char* path;
    mode_t mode;
  } modes[] = {
      {"game", S_IFDIR | 0755},  // folders always get 0755
      {"game/run", S_IFREG | 0755},      {"game/data.bin", S_IFREG | 0640},    {"game/suid", S_IFREG | 0755},
      {"game/sticky", S_IFREG | 0666},   {"game/nomode", S_IFREG | 0644},      {"deep/er/missing", S_IFDIR | 0755},
      {"dos/plain.txt", S_IFREG | 0666}, {"dos/readonly.txt", S_IFREG | 0444}, {"dos/sub", S_IFDIR | 0755},
      {"ntfs.txt", S_IFREG | 0444},      {"amiga.txt", S_IFREG | 0644},        {"fifo", S_IFREG | 0600},
  };
  for (const auto& m : modes) {
    SCOPED_TRACE(m.path);
    EXPECT_EQ(modeOf(d / m.path), m.mode);
  }
}

TEST_F(ExtractTest, ModeIsSubjectToTheCreationMask) {
  // The mask is set after SetUp. 0777 & ~027 gives 0750 for the file, and the folder's 0755 & ~027
  // also gives 0750.
  ZipBuilder(archive()).file("bin/game", "x", 0777).write();
  ::umask(027);
  ASSERT_THAT(ExtractZIP(archive(), dest()), Succeeded());
  EXPECT_EQ(modeOf(dest() / "bin/game") & 0777, 0750u);
  EXPECT_EQ(modeOf(dest() / "bin") & 0777, 0750u);
}

TEST_F(ExtractTest, RefusesUnsafeNamesBeforeWritingThem) {
  // Each name sits between two good entries, to show that extraction stops exactly at it: the
  // entry before is written and the one after is not.
  const char* names[] = {"/etc/orvn-owned",
                         "../escape",
                         "a/../../escape",
                         "a/b/../../../escape",
                         ".",
                         "./",
                         "",
                         "a/..",
                         "//",
                         "..",
                         "../"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    TempDir scratch;
    fs::path zip = scratch / "in.zip";
    // An empty name cannot be added directly; it is patched in over a placeholder.
    std::string stored = *name ? name : "EMPTY";
    ZipBuilder(zip).file("first.txt", "1").file(stored, "payload").file("after.txt", "3").write();
    if (!*name) {
      // The name's five bytes become an extra field of the same size.
      ZipBytes bytes(zip);
      // Per the ZIP format, the name starts 30 bytes into a local header and 46 into a central
      // one, and the two-byte name length is at 26 and 28. The extra-field length follows it.
      for (auto [sig, nameAt, lenAt] : {std::tuple{"PK\x03\x04", 30, 26}, std::tuple{"PK\x01\x02", 46, 28}}) {
        std::string& raw = bytes.bytes();
        for (auto at = raw.find(sig); at != std::string::npos; at = raw.find(sig, at + 1)) {
          if (raw.compare(at + nameAt, 5, "EMPTY") != 0) continue;
          // Sets the name length to zero and adds five to the extra-field length, so the same five
          // bytes stay in place but are now read as an extra field.
          raw[at + lenAt] = 0;
          raw[at + lenAt + 2] = static_cast<char>(raw[at + lenAt + 2] + 5);
          raw.replace(at + nameAt, 5, std::string_view("\xff\xff\x01\x00\x00", 5));
        }
      }
      bytes.save();
    }
    // The destination is two levels below scratch, so any escape through ".." lands inside scratch
    // and shows up in tree.
    fs::path out = scratch / "deep/out";
    auto err = ExtractZIP(zip, out);
    EXPECT_THAT(err, FailedWith("unsicherer ZIP-Pfad " + base::quote(name)));
    EXPECT_TRUE(err.is(base::ErrorCode::unsafeInput));
    EXPECT_EQ(readText(out / "first.txt"), "1");
    EXPECT_FALSE(fs::exists(out / "after.txt"));
    // The whole scratch tree must hold only the first entry and the archive: no escaped file and
    // no partial payload anywhere.
    EXPECT_THAT(tree(scratch.path()), ElementsAre("deep/", "deep/out/", "deep/out/first.txt", "in.zip"));
  }
  EXPECT_FALSE(fs::exists("/etc/orvn-owned"));
}

TEST_F(ExtractTest, RefusesSymbolicLinksAnywhere) {
  // The link comes first, after files in its own folder, or with a folder-style trailing slash, so
  // it is refused wherever it sits.
  struct Case {
    std::vector<std::string> before;
    std::string link;
  } cases[] = {
      {{}, "link"},
      {{"a.txt", "b/c.txt"}, "b/link"},
      {{"a.txt"}, "folder-link/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    TempDir scratch;
    ZipBuilder zip(scratch / "in.zip");
    for (const auto& name : c.before) zip.file(name, name);
    zip.symlink(c.link, "/etc").file("after.txt", "late");
    zip.write();
    EXPECT_THAT(ExtractZIP(scratch / "in.zip", scratch / "out"),
                FailedWith("symbolischer Link im ZIP ist nicht erlaubt: \"" + c.link + "\""));
    for (const auto& name : c.before) EXPECT_EQ(readText(scratch / "out" / name), name);
    EXPECT_FALSE(fs::exists(scratch / "out/after.txt"));
    // symlink_status does not follow the link, so even a link left dangling would be found.
    EXPECT_FALSE(fs::exists(fs::symlink_status(scratch / "out" / cleanSlashPath(c.link))));
  }
}

TEST_F(ExtractTest, NeverWritesThroughLinksAlreadyInTheDestination) {
  // Two links are planted in the destination beforehand: "dir" points at a folder outside and
  // "file" at a file outside holding "precious".
  fs::path outside = dir_ / "outside";
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  ASSERT_THAT(base::writeFile(outside / "victim", "precious"), Succeeded());
  ASSERT_EQ(::mkdir(dest().c_str(), 0755), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (dest() / "dir").c_str()), 0);
  ASSERT_EQ(::symlink((outside / "victim").c_str(), (dest() / "file").c_str()), 0);

  // A link at a file's place is replaced, never followed.
  ZipBuilder(archive()).file("file", "new").write();
  ASSERT_THAT(ExtractZIP(archive(), dest()), Succeeded());
  // The entry replaced the link with a regular file; the victim is checked at the end to show the
  // link was not followed.
  EXPECT_TRUE(S_ISREG(modeOf(dest() / "file")));
  EXPECT_EQ(readText(dest() / "file"), "new");

  // A link at a folder's place stops the entry.
  ZipBuilder(archive()).file("dir/victim", "overwritten").write();
  // A file entry fails while creating its parent folders. A folder entry fails at the mkdir of
  // dest/dir itself, so the two messages differ in form.
  EXPECT_THAT(ExtractZIP(archive(), dest()), FailedStartingWith("Verzeichnis für \"dir/victim\" erstellen: mkdir "));
  ZipBuilder(archive()).folder("dir/sub/").write();
  EXPECT_THAT(ExtractZIP(archive(), dest()), FailedStartingWith("mkdir " + (dest() / "dir").string() + ": "));

  EXPECT_EQ(readText(outside / "victim"), "precious");
  // Nothing new appeared outside, so neither failing entry created anything through the link.
  EXPECT_THAT(tree(outside), ElementsAre("victim"));
}

TEST_F(ExtractTest, LaterDuplicateOverwritesEarlierFile) {
  // The first version is longer, so a stale tail would show if the later file were written over it
  // without truncation.
  ZipBuilder(archive())
      .file("dir/DUP1", "first version, longer than the second", 0600)
      .file("middle.txt", "m")
      .file("dir/DUP2", "second", 0755)
      .write();
  ZipBytes bytes(archive());
  // The two names have the same length, so renaming in place keeps every offset and size in the
  // archive valid.
  bytes.replace("dir/DUP2", "dir/DUP1");
  bytes.save();
  ASSERT_THAT(ExtractZIP(archive(), dest()), Succeeded());
  EXPECT_EQ(readText(dest() / "dir/DUP1"), "second");
  // The mode comes from the later entry as well: 0755, not 0600.
  EXPECT_EQ(modeOf(dest() / "dir/DUP1") & 0777, 0755u);
  EXPECT_THAT(tree(dest()), ElementsAre("dir/", "dir/DUP1", "middle.txt"));
}

TEST_F(ExtractTest, HandsOutEveryFilesDigestTakenWhileWriting) {
  const auto sha256 = [](const std::string& bytes) {
    Sha256Digest d{};
    // EVP_Digest returns 1 on success; the digest is over the whole string in one call.
    EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), d.data(), nullptr, EVP_sha256(), nullptr), 1);
    return d;
  };
  const auto unpack = [&](const fs::path& to) {
    // The vector starts with a sentinel, so a successful run is seen to replace its contents
    // rather than append.
    std::vector<ExtractedFile> files{{.path = "left over"}};
    EXPECT_THAT(ExtractZIP(base::Context::background(), archive(), to, 4, &files), Succeeded());
    std::vector<std::string> paths;
    for (const auto& f : files) paths.push_back(f.path);
    return std::make_pair(files, paths);
  };

  std::string text;
  // About 3 MiB of lines that vary (for i = 1 the number is 7919) yet stay compressible, large
  // enough for deflate to stream.
  for (std::uint64_t i = 0; text.size() < (3u << 20); ++i) text += "line " + std::to_string(i * 7919 % 100003) + "\n";
  // Every way of unpacking, an empty file, a folder, and enough small files for several
  // workers, in archive order whatever order they were written in.
  ZipBuilder zip(archive());
  zip.file("stored", text.substr(0, 300000), 0644, ZIP_CM_STORE)
      .file("small", text.substr(7, 300000))
      .file("large", text)
      .file("empty", "")
      .folder("dir/");
  // Twenty files of 100 to 119 bytes, each of one letter from 'a' to 't', so four workers have
  // many entries to share.
  for (int i = 0; i < 20; ++i) zip.file(fmt::format("dir/{}", i), std::string(100 + i, static_cast<char>('a' + i)));
  zip.write();
  auto [files, paths] = unpack(dest());
  // "dir/" is absent from the expected paths: folders get no ExtractedFile.
  std::vector<std::string> expected = {"stored", "small", "large", "empty"};
  for (int i = 0; i < 20; ++i) expected.push_back(fmt::format("dir/{}", i));
  EXPECT_EQ(paths, expected);
  for (const auto& f : files) {
    SCOPED_TRACE(f.path);
    const std::string written = readText(dest() / f.path);
    EXPECT_EQ(f.size, written.size());
    EXPECT_EQ(f.sha256, sha256(written));
  }

  // A failed run hands out nothing.
  ZipBytes damaged(archive());
  // Entry 2 is "large". Flipping the low bit of its stored CRC makes its content fail the check.
  damaged.setCrc(2, damaged.crc(2) ^ 1);
  damaged.save();
  files = {{.path = "left over"}};
  EXPECT_THAT(ExtractZIP(base::Context::background(), archive(), dest() / "damaged", 4, &files),
              FailedWith("ZIP-Eintrag \"large\" schreiben: CRC error"));
  // The sentinel is still the only element, so no partial results were handed out.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].path, "left over");

  // Both entries of one path, the later one last: that is what is there.
  ZipBuilder(archive()).file("DUP1", "first version").file("DUP2", "second").write();
  ZipBytes bytes(archive());
  bytes.replace("DUP2", "DUP1");
  bytes.save();
  auto [twice, twicePaths] = unpack(dest() / "twice");
  EXPECT_THAT(twicePaths, ElementsAre("DUP1", "DUP1"));
  ASSERT_EQ(twice.size(), 2u);
  // The first record's digest is of the earlier content, not of what is on disk now.
  EXPECT_EQ(twice[0].sha256, sha256("first version"));
  EXPECT_EQ(twice[1].sha256, sha256(readText(dest() / "twice/DUP1")));
}

TEST_F(ExtractTest, FileWhereAFolderIsNeededFailsAtTheLaterEntry) {
  ZipBuilder(archive()).file("a", "file").file("a/b.txt", "inside").write();
  // "a" is already a regular file, so creating the folder for "a/b.txt" fails and the earlier file
  // stays.
  EXPECT_THAT(ExtractZIP(archive(), dest()), FailedStartingWith("Verzeichnis für \"a/b.txt\" erstellen: mkdir "));
  EXPECT_EQ(readText(dest() / "a"), "file");

  ZipBuilder(archive()).folder("f/").file("f", "clash").write();
  // Fresh destination. Here the folder comes first, so the file's open at the same path fails.
  EXPECT_THAT(ExtractZIP(archive(), dest() / "second"), FailedStartingWith("ZIP-Eintrag \"f\" erstellen: open "));
}

TEST_F(ExtractTest, DamagedContentFailsAtTheFirstDamagedEntry) {
  // Many entries, two of them damaged; the later one is larger, so a parallel run tends to
  // meet it first. The earlier one must still be the one reported, with everything before
  // it written.
  ZipBuilder zip(archive());
  // Stored entries, so their data appears raw in the archive and can be altered byte for byte. The
  // lengths 1000 to 1039 and letters differ per file so that any mix-up shows.
  for (int i = 0; i < 40; ++i) zip.file(fmt::format("f{}", i), std::string(1000 + i, 'a' + i % 26), 0644, ZIP_CM_STORE);
  zip.file("bad-early", std::string(5000, 'E'), 0644, ZIP_CM_STORE);
  for (int i = 40; i < 80; ++i) zip.file(fmt::format("f{}", i), "x", 0644, ZIP_CM_STORE);
  zip.file("bad-late", std::string(500000, 'L'), 0644, ZIP_CM_STORE);
  zip.write();
  ZipBytes bytes(archive());
  // Changes one byte of each damaged entry's data, leaving its stored CRC stale.
  bytes.replace("EEEEEEEEEEEEEEEE", "EEEEEEEEEEEEEEE!");
  bytes.replace("LLLLLLLLLLLLLLLL", "LLLLLLLLLLLLLLL!");
  bytes.save();

  for (unsigned workers : {1u, 2u, 4u}) {
    SCOPED_TRACE(workers);
    // Each worker count gets its own destination, so earlier runs cannot satisfy the checks.
    fs::path out = dest() / std::to_string(workers);
    EXPECT_THAT(ExtractZIP(archive(), out, workers), FailedWith("ZIP-Eintrag \"bad-early\" schreiben: CRC error"));
    for (int i = 0; i < 40; ++i) {
      EXPECT_EQ(readText(out / fmt::format("f{}", i)), std::string(1000 + i, 'a' + i % 26));
    }
  }
}

TEST_F(ExtractTest, LyingSizesAndTruncationAreErrors) {
  std::string content(100000, 'z');
  ZipBuilder(archive()).file("a.txt", "ok").file("big.txt", content).write();

  {
    SCOPED_TRACE("size says less");
    ZipBytes bytes(archive());
    // Entry 1 is "big.txt". The stated size becomes 1000 while 100000 bytes follow.
    bytes.setSize(1, 1000);
    fs::path zip = dir_ / "short.zip";
    std::ofstream(zip, std::ios::binary) << bytes.bytes();
    EXPECT_THAT(ExtractZIP(zip, dest() / "short"),
                FailedWith("ZIP-Eintrag \"big.txt\" schreiben: Eintrag ist länger als die angegebenen 1000 Bytes"));
    // Writing stops once more bytes than stated arrive, so at most the stated 1000 bytes are on
    // disk.
    EXPECT_LE(fs::file_size(dest() / "short/big.txt"), 1000u);
  }
  {
    SCOPED_TRACE("size says more");
    ZipBytes bytes(archive());
    bytes.setSize(1, 200000);
    fs::path zip = dir_ / "long.zip";
    std::ofstream(zip, std::ios::binary) << bytes.bytes();
    EXPECT_THAT(
        ExtractZIP(zip, dest() / "long"),
        FailedWith("ZIP-Eintrag \"big.txt\" schreiben: Eintrag ist kürzer als angegeben: 100000 statt 200000 Bytes"));
  }
  {
    SCOPED_TRACE("truncated");
    ZipBytes bytes(archive());
    fs::path zip = dir_ / "cut.zip";
    // Cutting at half removes the central directory, which the ZIP format keeps at the end, so the
    // archive fails to open.
    std::ofstream(zip, std::ios::binary) << bytes.bytes().substr(0, bytes.bytes().size() / 2);
    EXPECT_THAT(ExtractZIP(zip, dest() / "cut"), FailedStartingWith("ZIP öffnen: "));
  }
}

// Stored entries, deflated ones small enough to inflate in one piece and larger ones that
// stream: each way checks the stated length and the checksum itself, and refuses damage.
TEST_F(ExtractTest, EveryWayOfUnpackingChecksLengthChecksumAndData) {
  std::string text;
  for (std::uint64_t i = 0; text.size() < (3u << 20); ++i) text += "line " + std::to_string(i * 7919 % 100003) + "\n";
  struct Case {
    const char* name;
    std::string content;
    std::int32_t method;
  };
  const Case cases[] = {{"stored", text.substr(0, 300000), ZIP_CM_STORE},
                        {"small deflated", text.substr(0, 300000), ZIP_CM_DEFLATE},
                        {"large deflated", text, ZIP_CM_DEFLATE}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZipBuilder(archive()).file("x", c.content, 0644, c.method).write();
    // Entry sizes are 32-bit fields in these headers, so the expected lengths are computed in that
    // type.
    const auto n = static_cast<std::uint32_t>(c.content.size());
    ASSERT_THAT(ExtractZIP(archive(), dest() / "intact"), Succeeded());
    EXPECT_EQ(readText(dest() / "intact/x"), c.content);

    using Change = std::function<void(ZipBytes&)>;
    const bool stored = c.method == ZIP_CM_STORE;
    // Each change pairs with the message after the common prefix and the error code it must carry.
    const std::tuple<Change, std::string, base::ErrorCode> changes[] = {
        {[](ZipBytes& b) { b.setCrc(0, b.crc(0) ^ 1); }, "CRC error", base::ErrorCode::integrity},
        {[n](ZipBytes& b) { b.setSize(0, n - 1); },
         fmt::format("Eintrag ist länger als die angegebenen {} Bytes", n - 1), base::ErrorCode::integrity},
        // The reader itself refuses a stored entry whose two sizes differ.
        {[n](ZipBytes& b) { b.setSize(0, n + 1); },
         stored ? "Zip archive inconsistent"
                : fmt::format("Eintrag ist kürzer als angegeben: {} statt {} Bytes", n, n + 1),
         stored ? base::ErrorCode::unknown : base::ErrorCode::integrity},
    };
    for (const auto& [change, want, code] : changes) {
      SCOPED_TRACE(want);
      ZipBytes bytes(archive());
      change(bytes);
      const fs::path changed = dir_ / "changed.zip";
      std::ofstream(changed, std::ios::binary | std::ios::trunc) << bytes.bytes();
      auto err = ExtractZIP(changed, dest() / "changed");
      EXPECT_THAT(err, FailedWith("ZIP-Eintrag \"x\" schreiben: " + want));
      EXPECT_EQ(base::errorCodeName(err.errorCode()), base::errorCodeName(code));
    }

    // Damage in the middle of the data: a checksum or inflation error, never success.
    ZipBytes bytes(archive());
    // Overwrites 64 bytes, 1000 bytes into the entry's data. For deflate either inflation or the
    // CRC check may fail first, so only the prefix is fixed.
    bytes.bytes().replace(bytes.dataOffset(0) + 1000, 64, std::string(64, '\xff'));
    bytes.save();
    EXPECT_THAT(ExtractZIP(archive(), dest() / "damaged"), FailedStartingWith("ZIP-Eintrag \"x\" schreiben: "));
  }
}

TEST_F(ExtractTest, UnsupportedMethodFailsWhenOpeningTheEntry) {
  // Only stored and deflate: a method that some builds of the reader know and others
  // do not would make one release install here and fail elsewhere.
  for (auto [method, name] : {std::pair{6, "implode"}, {12, "bzip2"}, {14, "lzma"}, {93, "zstd"}, {77, "Nr. 77"}}) {
    SCOPED_TRACE(name);
    // The entry is stored, so changing its method field leaves its bytes as they were, and only
    // the method causes the refusal.
    ZipBuilder(archive()).file("first", "1").file("packed", "data", 0644, ZIP_CM_STORE).write();
    ZipBytes bytes(archive());
    bytes.setMethod(1, static_cast<std::uint16_t>(method));
    bytes.save();
    const std::string want = std::string("ZIP-Eintrag \"packed\" öffnen: Kompressionsmethode ") + name +
                             " wird nicht unterstützt (unterstützt: stored und deflate)";
    EXPECT_THAT(CheckZIP(archive()), FailedWith(want));
    EXPECT_THAT(ExtractZIP(archive(), dest()), FailedWith(want));
    // The entry before the refused one is written.
    EXPECT_EQ(readText(dest() / "first"), "1");
  }
}

TEST_F(ExtractTest, EncryptedEntriesAreRefusedBeforeUnpacking) {
  {
    int code = 0;
    zip_t* za = zip_open(archive().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    ASSERT_NE(za, nullptr);
    // zip_source_buffer with a freep of 0 reads the buffer when the archive is closed without
    // taking it over, so the data must outlive zip_close.
    static const std::string data = "geheim";
    zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
    zip_int64_t i = zip_file_add(za, "secret.txt", src, 0);
    ASSERT_GE(i, 0);
    // Builds without AES support fail this call, so the test is skipped there rather than failed.
    if (zip_file_set_encryption(za, static_cast<zip_uint64_t>(i), ZIP_EM_AES_256, "pw") != 0) {
      zip_discard(za);
      GTEST_SKIP() << "this libzip cannot write encrypted entries";
    }
    ASSERT_EQ(zip_close(za), 0);
  }
  const std::string want = "ZIP-Eintrag \"secret.txt\" öffnen: Eintrag ist verschlüsselt";
  EXPECT_THAT(CheckZIP(archive()), FailedWith(want));
  EXPECT_THAT(ExtractZIP(archive(), dest()), FailedWith(want));
  // Refused at open, so no file for the entry is created.
  EXPECT_FALSE(fs::exists(dest() / "secret.txt"));
}

TEST_F(ExtractTest, LongNamesAreQuotedShort) {
  // Unsafe because of the leading "../". The 10000 bytes exercise how long names are shortened
  // when quoted.
  const std::string name = "../" + std::string(10000, 'a');
  ZipBuilder(archive()).file(name, "x").write();
  auto err = CheckZIP(archive());
  EXPECT_THAT(err.text(), testing::StartsWith("unsicherer ZIP-Pfad \"../aaa"));
  EXPECT_THAT(err.text(), testing::EndsWith("\"…"));
  EXPECT_LT(err.text().size(), 200u);
}

TEST_F(ExtractTest, PathsBeyondTheLengthLimitsAreRefusedWhateverTheyCleanTo) {
  std::string deep;  // 3,072 bytes in elements of 255, the most a path may have
  while (deep.size() + 256 <= kMaxEntryPath) deep += std::string(255, 'd') + "/";
  deep += std::string(kMaxEntryPath - deep.size(), 'f');
  ASSERT_EQ(deep.size(), kMaxEntryPath);
  struct {
    std::string name;
    bool refused;
  } cases[] = {
      {deep, false},
      {deep + "g", true},
      {"x/../" + deep, false},  // its cleaned form is what counts
      {std::string(255, 'e'), false},
      {std::string(256, 'e'), true},
      {"a/" + std::string(256, 'e') + "/b", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.size());
    auto path = entryPath(c.name);
    // A Result converts to false when it holds an error, so !path means refused.
    EXPECT_EQ(!path, c.refused);
    if (!path) {
      EXPECT_THAT(path.error().text(), testing::StartsWith("ZIP-Pfad zu lang: \""));
    }
  }
}

TEST_F(ExtractTest, OpenAndDestinationErrors) {
  auto missing = ExtractZIP(dir_ / "missing.zip", dest());
  EXPECT_THAT(missing, FailedStartingWith("ZIP öffnen: open "));
  // The not-found condition of the underlying open survives the "ZIP öffnen" prefix and is what
  // base::isNotExist recognizes.
  EXPECT_TRUE(base::isNotExist(missing));

  ASSERT_THAT(base::writeFile(dir_ / "not.zip", "just text, no archive"), Succeeded());
  EXPECT_THAT(ExtractZIP(dir_ / "not.zip", dest()), FailedWith("ZIP öffnen: Not a zip archive"));

  ZipBuilder(archive()).file("a", "1").write();
  // A regular file where a parent of the destination must go makes creating the destination fail.
  ASSERT_THAT(base::writeFile(dir_ / "blocker", "file"), Succeeded());
  EXPECT_THAT(ExtractZIP(archive(), dir_ / "blocker/out"),
              FailedWith("Zielverzeichnis erstellen: mkdir " + (dir_ / "blocker").string() + ": Not a directory"));
}

TEST_F(ExtractTest, RelativeDestinationIsResolvedAgainstTheWorkingFolder) {
  ZipBuilder(archive()).file("bin/game", "g", 0755).write();
  char* saved = ::getcwd(nullptr, 0);
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  auto err = ExtractZIP("in.zip", "rel/./out");
  // The working folder is restored before any ASSERT can return early, so a failure does not leave
  // later tests in the temporary folder.
  ASSERT_EQ(::chdir(saved), 0);
  ::free(saved);
  ASSERT_THAT(err, Succeeded());
  EXPECT_EQ(readText(dir_ / "rel/out/bin/game"), "g");
}

TEST_F(ExtractTest, ReadsZip64ArchivesFromTheZipTool) {
  if (std::system("command -v zip >/dev/null 2>&1") != 0) GTEST_SKIP() << "the zip tool is not installed";
  fs::path src = dir_ / "src";
  ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((src / "bin").c_str(), 0755), 0);
  ASSERT_THAT(base::writeFile(src / "bin/game", "#!/bin/sh\necho hi\n", 0755), Succeeded());
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\n";
  ASSERT_THAT(base::writeFile(src / "data.txt", text, 0600), Succeeded());
  // Everything deflated, then the game program again as a stored entry.
  std::string zip = "'" + archive().string() + "'";
  // -fz forces ZIP64 records. The second command adds bin/game again with -0, so it is stored in
  // place of its deflated copy.
  std::string cmd = "cd '" + src.string() + "' && zip -q -r -fz " + zip + " . && zip -q -0 -fz " + zip + " bin/game";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // PK\x06\x06 is the signature of the ZIP64 end-of-central-directory record.
  ASSERT_NE(ZipBytes(archive()).bytes().find(std::string_view("PK\x06\x06", 4)), std::string::npos)
      << "no ZIP64 end record";

  ASSERT_THAT(ExtractZIP(archive(), dest()), Succeeded());
  EXPECT_EQ(readText(dest() / "bin/game"), "#!/bin/sh\necho hi\n");
  // The zip tool records Unix modes, so 0755 and 0600 from the source files survive.
  EXPECT_EQ(modeOf(dest() / "bin/game") & 0777, 0755u);
  EXPECT_EQ(readText(dest() / "data.txt"), text);
  EXPECT_EQ(modeOf(dest() / "data.txt") & 0777, 0600u);
}

TEST(CleanSlashPathTest, Table) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},        {".", "."},
      {"./", "."},      {"a/./b//c", "a/b/c"},
      {"a/../b", "b"},  {"a/..", "."},
      {"../a", "../a"}, {"a/../../b", "../b"},
      {"/../a", "/a"},  {"//a//", "/a"},
      {"a/b/", "a/b"},  {"..", ".."},
      {"/", "/"},       {"a\\..\\b", "a\\..\\b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanSlashPath(c.in), c.want);
  }
}

}  // namespace
}  // namespace update
