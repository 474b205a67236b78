#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace base {
namespace {

TEST(Error, EmptyMeansSuccess) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.text(), "");
  EXPECT_FALSE(isCancelled(ok));
  EXPECT_FALSE(isNotExist(ok));
}

TEST(Error, WrapKeepsCauseAndBuildsText) {
  Error root = Error::fromErrno(ENOENT, "open /x");
  Error mid = Error::wrap("Artefakt speichern", root);
  Error top = Error::wrap("Installation", mid);
  EXPECT_EQ(top.text(), "Installation: Artefakt speichern: open /x: No such file or directory");
  EXPECT_EQ(top.cause().text(), mid.text());
  EXPECT_TRUE(isNotExist(top));
  EXPECT_TRUE(hasCode(top, std::errc::no_such_file_or_directory));
  EXPECT_FALSE(hasCode(top, std::errc::host_unreachable));
  EXPECT_FALSE(isCancelled(top));
}

TEST(Error, ClassifiersFindCancellationAndDeadlineAtAnyDepth) {
  Error c = Error::withCause("ZIP-Eintrag \"a\" schreiben: x", Error::wrap("y", Error::cancelled()));
  EXPECT_TRUE(isCancelled(c));
  EXPECT_FALSE(isDeadlineExceeded(c));
  Error d = Error::wrap("Manifest laden", Error::deadlineExceeded());
  EXPECT_TRUE(isDeadlineExceeded(d));
  EXPECT_FALSE(isCancelled(d));
}

TEST(Error, HostUnreachableRecognisedByCodeNotText) {
  Error e = Error::wrap("Verbindung", Error::fromErrno(EHOSTUNREACH, "dial tcp 10.0.0.1:80"));
  EXPECT_EQ(e.text(), "Verbindung: dial tcp 10.0.0.1:80: No route to host");
  EXPECT_TRUE(hasCode(e, std::errc::host_unreachable));
  EXPECT_TRUE(hasCode(Error::withCode("eigener Text", std::make_error_code(std::errc::host_unreachable)),
                      std::errc::host_unreachable));
}

TEST(Error, ResultCarriesValueOrError) {
  Result<int> good = 3;
  Result<int> bad = fail(Error("kaputt"));
  EXPECT_EQ(*good, 3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "kaputt");
}

}  // namespace
}  // namespace base
