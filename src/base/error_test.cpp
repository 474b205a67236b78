/*
 * Tests for base::Error and Result. They check that an empty Error means success, that wrap and
 * withCause build prefixed text while keeping the cause chain, and that the classifiers find
 * cancellation, deadline and system codes at any depth. The table-driven test checks that the
 * outermost ErrorCode follows the rules in error.h, including for errors taken from cancelled and
 * timed-out contexts.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "base/context.h"

namespace base {
namespace {

TEST(Error, EmptyMeansSuccess) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.text(), "");
  EXPECT_FALSE(isCancelled(ok));
  EXPECT_FALSE(isNotExist(ok));
}

// Each wrap puts its prefix and a colon in front, so the text reads from the outermost link
// inward, and the ENOENT code set at the root is still found two wrappers up.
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
  // The cancellation lies two links down, under texts of their own, and isCancelled still finds it
  // by walking the chain.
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
  // The match goes by the stored system code, not by the text, so an error made with withCode and
  // unrelated text is recognised as well.
  EXPECT_TRUE(hasCode(e, std::errc::host_unreachable));
  EXPECT_TRUE(hasCode(Error::withCode("eigener Text", std::make_error_code(std::errc::host_unreachable)),
                      std::errc::host_unreachable));
}

// Each case builds an error the way a producer does and names the code a caller
// must read from the outermost error.
TEST(Error, CodeSurvivesWrappingAndFollowsFromTheSystemCode) {
  const struct {
    const char* name;
    std::function<Error()> make;
    ErrorCode want;
  } cases[] = {
      {"plain text", [] { return Error("kaputt"); }, ErrorCode::unknown},
      {"success", [] { return Error(); }, ErrorCode::unknown},
      {"ENOSPC", [] { return Error::fromErrno(ENOSPC, "write /a"); }, ErrorCode::noSpace},
      {"EDQUOT", [] { return Error::fromErrno(EDQUOT, "write /a"); }, ErrorCode::noSpace},
      {"system category ENOSPC", [] { return Error::fromCode(std::error_code(ENOSPC, std::system_category())); },
       ErrorCode::noSpace},
      {"own text with ENOSPC",
       [] { return Error::withCode("Nicht genug Speicherplatz", std::make_error_code(std::errc::no_space_on_device)); },
       ErrorCode::noSpace},
      {"ENOENT is no server's answer", [] { return Error::fromErrno(ENOENT, "open /a"); }, ErrorCode::unknown},
      {"EACCES", [] { return Error::fromErrno(EACCES, "open /a"); }, ErrorCode::unknown},
      {"wrapped twice", [] { return Error::wrap("a", Error::wrap("b", Error::fromErrno(ENOSPC))); },
       ErrorCode::noSpace},
      {"whole text with cause", [] { return Error::withCause("eigener Text", Error("x", ErrorCode::integrity)); },
       ErrorCode::integrity},
      {"wrapper's own code wins", [] { return Error::wrap("a", Error::fromErrno(ENOSPC), ErrorCode::integrity); },
       ErrorCode::integrity},
      {"cancelled", [] { return Error::wrap("Download", Error::cancelled()); }, ErrorCode::cancelled},
      {"deadline", [] { return Error::wrap("Manifest laden", Error::deadlineExceeded()); }, ErrorCode::deadline},
      {"context cancelled",
       [] {
         auto [ctx, cancel] = withCancel(Context::background());
         cancel();
         return ctx.err();
       },
       ErrorCode::cancelled},
      {"context past its deadline",
       [] {
         // With a zero timeout the deadline has already passed, so err() is expected to report
         // deadline at once, without waiting.
         auto [ctx, cancel] = withTimeout(Context::background(), Clock::duration::zero());
         return ctx.err();
       },
       ErrorCode::deadline},
      {"child of a context past its deadline",
       [] {
         auto [parent, cancelParent] = withTimeout(Context::background(), Clock::duration::zero());
         // The child only adds a cancellation of its own, so its error is expected to come from
         // the parent and keep the deadline code.
         auto [child, cancelChild] = withCancel(parent);
         return child.err();
       },
       ErrorCode::deadline},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Error err = c.make();
    EXPECT_EQ(errorCodeName(err.errorCode()), errorCodeName(c.want));
    // is() is false for success whatever code is asked, so in the success case both sides are
    // false; in every other case it must be true.
    EXPECT_EQ(err.is(c.want), static_cast<bool>(err));
  }
}

TEST(Error, CancellationFoundInTheChainUnderAnotherCode) {
  // An explicit unknown code overrides the cause's cancelled code for is(), while isCancelled
  // still walks down to the cause.
  const Error err = Error::withCause("Reparatur", Error::cancelled(), ErrorCode::unknown);
  EXPECT_FALSE(err.is(ErrorCode::cancelled));
  EXPECT_TRUE(isCancelled(err));
  EXPECT_FALSE(isDeadlineExceeded(err));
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
