#include "base/error.h"

#include <cstring>

namespace base {

struct Error::Rep {
  std::string text;
  std::shared_ptr<const Rep> cause;
  std::error_code code;
  Kind kind = Kind::plain;
};

namespace {
const std::string kEmpty;

std::string systemText(std::error_code code) {
  if (code.category() == std::generic_category() || code.category() == std::system_category()) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    return ::strerror_r(code.value(), buf, sizeof buf);
  }
  return code.message();
}
}  // namespace

Error::Error(std::string text) : rep_(std::make_shared<const Rep>(Rep{std::move(text), nullptr, {}, Kind::plain})) {}

Error Error::wrap(std::string_view prefix, const Error& cause) {
  std::string text(prefix);
  text += ": ";
  text += cause.text();
  return withCause(std::move(text), cause);
}

Error Error::withCause(std::string text, const Error& cause) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), cause.rep_, {}, Kind::plain}));
}

Error Error::fromErrno(int errnum, std::string_view context) {
  return fromCode(std::error_code(errnum, std::generic_category()), context);
}

Error Error::fromCode(std::error_code code, std::string_view context) {
  std::string text;
  if (!context.empty()) {
    text = context;
    text += ": ";
  }
  text += systemText(code);
  return withCode(std::move(text), code);
}

Error Error::withCode(std::string text, std::error_code code) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), nullptr, code, Kind::plain}));
}

Error Error::cancelled() {
  static const auto rep = std::make_shared<const Rep>(Rep{"Vorgang abgebrochen", nullptr, {}, Kind::cancelled});
  return Error(rep);
}

Error Error::deadlineExceeded() {
  static const auto rep =
      std::make_shared<const Rep>(Rep{"Zeitlimit überschritten", nullptr, {}, Kind::deadlineExceeded});
  return Error(rep);
}

const std::string& Error::text() const noexcept { return rep_ ? rep_->text : kEmpty; }
Error Error::cause() const { return rep_ ? Error(rep_->cause) : Error(); }
std::error_code Error::code() const noexcept { return rep_ ? rep_->code : std::error_code(); }
Error::Kind Error::kind() const noexcept { return rep_ ? rep_->kind : Kind::plain; }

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
  return anyInChain(err, [](const Error& e) { return e.kind() == Error::Kind::cancelled; });
}

bool isDeadlineExceeded(const Error& err) {
  return anyInChain(err, [](const Error& e) { return e.kind() == Error::Kind::deadlineExceeded; });
}

bool isNotExist(const Error& err) { return hasCode(err, std::errc::no_such_file_or_directory); }

bool hasCode(const Error& err, std::errc code) {
  return anyInChain(err, [code](const Error& e) { return e.code() && e.code() == std::make_error_condition(code); });
}

}  // namespace base
