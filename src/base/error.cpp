/*
 * Errors share one immutable record holding text, an optional cause, a system error code and a
 * category. An empty Error, with no record, means success, and every accessor then gives an empty
 * default. fromErrno and fromCode render the system message and derive the category through
 * errorCodeFor; wrap and withCause link a cause and take its category unless one is given. The is…
 * and hasCode predicates walk the cause chain to its end.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace base {

struct Error::Rep {
  std::string text;
  std::shared_ptr<const Rep> cause;
  std::error_code system;
  ErrorCode code = ErrorCode::unknown;
};

namespace {
// text() returns a reference, so an empty Error needs a string that outlives every call.
const std::string kEmpty;

std::string systemText(std::error_code code) {
  if (code.category() == std::generic_category() || code.category() == std::system_category()) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    return ::strerror_r(code.value(), buf, sizeof buf);
  }
  // Other categories supply their own message text.
  return code.message();
}
}  // namespace

std::string_view errorCodeName(ErrorCode code) {
  switch (code) {
    case ErrorCode::unknown:
      return "unknown";
    case ErrorCode::cancelled:
      return "cancelled";
    case ErrorCode::deadline:
      return "deadline";
    case ErrorCode::notFound:
      return "notFound";
    case ErrorCode::noSpace:
      return "noSpace";
    case ErrorCode::refusedByServer:
      return "refusedByServer";
    case ErrorCode::integrity:
      return "integrity";
    case ErrorCode::unsafeInput:
      return "unsafeInput";
  }
  // Reached only for a value outside the listed enumerators.
  return "unknown";
}

ErrorCode errorCodeFor(std::error_code code) {
  // A quota is as full as a disk to the player: both are put right by making room.
  if (code == std::errc::no_space_on_device || code == std::error_condition(EDQUOT, std::generic_category())) {
    return ErrorCode::noSpace;
  }
  // Every other system error, such as a missing file, stays unknown; isNotExist looks at the
  // system code instead.
  return ErrorCode::unknown;
}

Error::Error(std::string text, ErrorCode code)
    : rep_(std::make_shared<const Rep>(Rep{std::move(text), nullptr, {}, code})) {}

Error Error::wrap(std::string_view prefix, const Error& cause) {
  // The wrapped error takes the cause's category, so wrapping a cancellation still counts as
  // cancelled.
  return wrap(prefix, cause, cause.errorCode());
}

Error Error::wrap(std::string_view prefix, const Error& cause, ErrorCode code) {
  std::string text(prefix);
  text += ": ";
  text += cause.text();
  return withCause(std::move(text), cause, code);
}

Error Error::withCause(std::string text, const Error& cause) {
  return withCause(std::move(text), cause, cause.errorCode());
}

Error Error::withCause(std::string text, const Error& cause, ErrorCode code) {
  // The new record has no system code of its own; hasCode finds the cause's through the chain
  // walk.
  return Error(std::make_shared<const Rep>(Rep{std::move(text), cause.rep_, {}, code}));
}

Error Error::fromErrno(int errnum, std::string_view context) {
  return fromCode(std::error_code(errnum, std::generic_category()), context);
}

Error Error::fromCode(std::error_code code, std::string_view context) {
  std::string text;
  // With context "open x" the text becomes "open x: " plus the system message; an empty context
  // gives the message alone.
  if (!context.empty()) {
    text = context;
    text += ": ";
  }
  text += systemText(code);
  return withCode(std::move(text), code);
}

Error Error::withCode(std::string text, std::error_code code) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), nullptr, code, errorCodeFor(code)}));
}

Error Error::cancelled() {
  // A function-local static, built once, so every cancelled Error shares this one record.
  static const auto rep = std::make_shared<const Rep>(Rep{"Vorgang abgebrochen", nullptr, {}, ErrorCode::cancelled});
  return Error(rep);
}

Error Error::deadlineExceeded() {
  static const auto rep = std::make_shared<const Rep>(Rep{"Zeitlimit überschritten", nullptr, {}, ErrorCode::deadline});
  return Error(rep);
}

const std::string& Error::text() const noexcept {
  return rep_ ? rep_->text : kEmpty;
}
Error Error::cause() const {
  // A record without a cause yields an empty Error, which ends the chain walk.
  return rep_ ? Error(rep_->cause) : Error();
}
std::error_code Error::code() const noexcept {
  return rep_ ? rep_->system : std::error_code();
}
ErrorCode Error::errorCode() const noexcept {
  return rep_ ? rep_->code : ErrorCode::unknown;
}

namespace {
template <class Pred>
bool anyInChain(const Error& err, Pred pred) {
  for (Error e = err; e; e = e.cause()) {
    if (pred(e)) return true;
  }
  return false;
}
}  // namespace

bool isCancelled(const Error& err) {
  return anyInChain(err, [](const Error& e) { return e.is(ErrorCode::cancelled); });
}

bool isDeadlineExceeded(const Error& err) {
  return anyInChain(err, [](const Error& e) { return e.is(ErrorCode::deadline); });
}

bool isNotExist(const Error& err) {
  return hasCode(err, std::errc::no_such_file_or_directory);
}

bool hasCode(const Error& err, std::errc code) {
  // Errors without a system code are skipped; comparing with the generic condition lets codes from
  // either category that map to it match.
  return anyInChain(err, [code](const Error& e) { return e.code() && e.code() == std::make_error_condition(code); });
}

}  // namespace base
