// Matchers that name the error a test expects.
#pragma once

#include <gmock/gmock.h>

#include "base/error.h"

namespace testing_support {

MATCHER(Succeeded, "succeeds") {
  if (!arg) return true;
  *result_listener << "failed with \"" << arg.text() << "\"";
  return false;
}

MATCHER_P(FailedWith, text, "fails with \"" + std::string(text) + "\"") {
  if (!arg) {
    *result_listener << "succeeded";
    return false;
  }
  *result_listener << "text is \"" << arg.text() << "\"";
  return arg.text() == text;
}

MATCHER_P(FailedStartingWith, prefix, "fails with a text starting \"" + std::string(prefix) + "\"") {
  if (!arg) {
    *result_listener << "succeeded";
    return false;
  }
  *result_listener << "text is \"" << arg.text() << "\"";
  return arg.text().starts_with(prefix);
}

// For tests of behaviour, where the kind of failure matters and the wording does not.
MATCHER_P(FailedWithCode, code, "fails with code " + std::string(base::errorCodeName(code))) {
  if (!arg) {
    *result_listener << "succeeded";
    return false;
  }
  *result_listener << "code is " << base::errorCodeName(arg.errorCode()) << ", text \"" << arg.text() << "\"";
  return arg.is(code);
}

}  // namespace testing_support
