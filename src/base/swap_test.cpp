/*
 * Exercises swapWithBackup and restoreFromBackup in a temporary folder holding "app" (text "old")
 * and ".download" (text "new"). Plain function pointers replace the exchange and the final rename,
 * so tests can force the fallback path, busy retries and a failed move-in. Each test checks where
 * the old content ends up and the exact error text, whose German prefixes come from kWording.
 */
#include "base/swap.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "base/files.h"
#include "support/error_matchers.h"
#include "support/temp_dir.h"

namespace base {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::FailedWith;

// Builds the cause as "rename <from> <to>: <system message>", the form that the FailedWith
// expectations spell out.
Error renameError(const fs::path& from, const fs::path& to, int errnum) {
  return Error::fromErrno(errnum, fmt::format("rename {} {}", from.string(), to.string()));
}

constexpr SwapWording kWording{.moveAside = "beiseite",
                               .moveIn = "hinein",
                               .restore = "zurück",
                               .undo = "rückgängig",
                               .renameError = &renameError};

// Stands for a file system without exchange: the cases that use it expect the old one at the
// backup, which only the two renames produce.
Error refuseExchange(const fs::path& a, const fs::path&) {
  return pathError("exchange", a, EINVAL);
}

// Busy twice, then as the file system is.
int gBusyLeft = 0;
// Post-decrement: with gBusyLeft at 2, the first two calls fail with EBUSY and leave it at 0, and
// the third reaches the real exchange. Because it is global, each test that uses it sets it first.
Error busyAtFirst(const fs::path& a, const fs::path& b) {
  if (gBusyLeft-- > 0) return pathError("exchange", a, EBUSY);
  return exchangePaths(a, b);
}

std::string readText(const fs::path& path) {
  return readFile(path).value_or("<missing>");
}

class SwapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(writeFile(target_, "old"));
    ASSERT_FALSE(writeFile(replacement_, "new"));
  }
  testing_support::TempDir dir_;
  // The backup path is the target plus kBackupSuffix, matching backupPath.
  const fs::path target_ = dir_ / "app", replacement_ = dir_ / ".download", backup_ = dir_ / "app.previous";
};

TEST_F(SwapTest, OldOneEndsUpWhereTheCallerWants) {
  using OldGoes = SwapOptions::OldGoes;
  struct Case {
    OldGoes oldGoes;
    bool exchange;
    bool atBackup;  // else at the replacement's former path
  } cases[] = {
      {OldGoes::toReplacementPath, true, false},
      {OldGoes::toReplacementPath, false, true},
      {OldGoes::toBackup, true, true},
      {OldGoes::toBackup, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("toBackup={} exchange={}", c.oldGoes == OldGoes::toBackup, c.exchange));
    // Rewrites both files, since the previous case moved them; the folder stays the same.
    SetUp();
    // A stale backup shows that the swap first removes whatever sits at the backup path.
    ASSERT_FALSE(writeFile(backup_, "stale"));
    SwapOptions o{.wording = kWording, .oldGoes = c.oldGoes};
    if (!c.exchange) o.exchange = &refuseExchange;
    auto old = swapWithBackup(target_, replacement_, o);
    ASSERT_TRUE(old) << old.error().text();
    EXPECT_EQ(*old, c.atBackup ? backup_ : replacement_);
    EXPECT_EQ(readText(target_), "new");
    EXPECT_EQ(readText(*old), "old");
    // The stale backup is gone even when the old one ends up at the replacement path.
    EXPECT_EQ(fs::exists(backup_), c.atBackup) << "a stale backup goes either way";
    fs::remove(*old);
  }

  // Nothing to replace: the new one moves in and nothing is old.
  SetUp();
  fs::remove(target_);
  auto old = swapWithBackup(target_, replacement_, {.wording = kWording});
  ASSERT_TRUE(old) << old.error().text();
  EXPECT_EQ(*old, fs::path());
  EXPECT_EQ(readText(target_), "new");
}

TEST_F(SwapTest, RetriesOnlyWhenAsked) {
  gBusyLeft = 2;
  // Without retryFor the first EBUSY is final and carries the moveIn prefix. This call uses one of
  // the two busy answers, so the retrying call below meets one more and succeeds on its second
  // try, 1 ms later.
  EXPECT_THAT(swapWithBackup(target_, replacement_, {.wording = kWording, .exchange = &busyAtFirst}).error(),
              FailedWith(fmt::format("hinein: exchange {}: Device or resource busy", replacement_.string())));
  auto old = swapWithBackup(target_, replacement_,
                            {.wording = kWording, .retryFor = 10s, .retryInterval = 1ms, .exchange = &busyAtFirst});
  ASSERT_TRUE(old) << old.error().text();
  EXPECT_EQ(readText(target_), "new");
  EXPECT_EQ(readText(backup_), "old");
}

TEST_F(SwapTest, FailedMoveInPutsTheOldOneBack) {
  SwapOptions o{.wording = kWording, .exchange = &refuseExchange};
  // A lambda without captures converts to the plain function pointer that moveIn expects.
  o.moveIn = [](const char*, const char*) {
    errno = EXDEV;
    return -1;
  };
  // refuseExchange forces the rename-aside path, so the failed move-in must rename the backup
  // back: the target keeps "old", the replacement is untouched and no backup is left.
  EXPECT_THAT(swapWithBackup(target_, replacement_, o).error(),
              FailedWith(fmt::format("hinein: rename {} {}: Invalid cross-device link", replacement_.string(),
                                     target_.string())));
  EXPECT_EQ(readText(target_), "old");
  EXPECT_EQ(readText(replacement_), "new");
  EXPECT_FALSE(fs::exists(backup_));
}

TEST_F(SwapTest, RestoreFromBackupOnlyWhereTheTargetIsMissing) {
  ASSERT_FALSE(writeFile(backup_, "backup"));
  // The target still exists, so the backup is left alone and no error comes back.
  EXPECT_FALSE(restoreFromBackup(target_, kWording));
  EXPECT_EQ(readText(target_), "old");
  fs::remove(target_);
  EXPECT_FALSE(restoreFromBackup(target_, kWording));
  EXPECT_EQ(readText(target_), "backup");
  EXPECT_FALSE(fs::exists(backup_));
}

}  // namespace
}  // namespace base
