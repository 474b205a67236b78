#include "publish/served_file.h"

#include <fcntl.h>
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
  // What lies beside a release and must never leave it.
  fs::create_directories(root / ".git");
  ASSERT_FALSE(base::writeFile(root / ".git" / "config", "[remote]"));
  ASSERT_FALSE(base::writeFile(root / ".env", "TOKEN=geheim"));
  ASSERT_FALSE(base::writeFile(root / "files" / ".c.zip.tmp", "zip!"));
  ASSERT_FALSE(base::writeFile(root / "orvane-release.pem",
                               "-----BEGIN PRIVATE KEY-----\nMC4CAQ==\n-----END PRIVATE KEY-----\n"));
  fs::create_symlink(".git/config", root / "link-to-hidden");
  fs::create_symlink(".git", root / "dir-link-to-hidden");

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
      {"/.git/config", 403},
      {"/.git/", 403},
      {"/.env", 403},
      {"/.missing", 403},
      {"/files/.c.zip.tmp", 403},
      {"/link-to-hidden", 403},
      {"/dir-link-to-hidden/config", 403},
      {"/orvane-release.pem", 403},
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

// By content, whatever the name: keys as the usual tools write them are refused, what
// only looks similar or merely contains a key is served.
TEST(OpenServedFile, RefusesFilesThatHoldAPrivateKey) {
  testing_support::TempDir tmp;
  std::string zipWithKey = "PK\x03\x04\x14\x00\x00\x00\x00\x00"s + "key.pem" +
                           "-----BEGIN PRIVATE KEY-----\nMC4CAQ==\n-----END PRIVATE KEY-----\n";
  const struct {
    std::string content;
    bool key;
  } cases[] = {
      {"-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIA==\n-----END PRIVATE KEY-----\n", true},
      {"-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIGb\n-----END ENCRYPTED PRIVATE KEY-----\n", true},
      {"-----BEGIN RSA PRIVATE KEY-----\r\nMIIE\r\n", true},
      {"-----BEGIN EC PRIVATE KEY-----\nMHcC\n", true},
      {"-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEA\n", true},
      {"-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nlQOYBF\n", true},
      // What OpenSSL writes before a key it took out of a PKCS#12 file.
      {"Bag Attributes\n    localKeyID: 01 00 00 00\nKey Attributes: <No Attributes>\n"
       "-----BEGIN PRIVATE KEY-----\nMC4C\n",
       true},
      {"\n  -----BEGIN PRIVATE KEY-----  \nMC4C\n", true},
      {"-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA\n-----END PUBLIC KEY-----\n", false},
      {"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n", false},
      {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI orvane@build\n", false},
      {"Der Schlüssel beginnt mit -----BEGIN PRIVATE KEY----- und liegt nicht hier.\n", false},
      {zipWithKey, false},
      {std::string(5000, 'x') + "\n-----BEGIN PRIVATE KEY-----\n", false},  // past the first bytes
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.substr(0, 60));
    ASSERT_FALSE(base::writeFile(tmp / "notes.txt", c.content));
    base::UniqueFd fd(::open((tmp / "notes.txt").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    EXPECT_EQ(holdsPrivateKey(fd.get()), c.key);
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
