// Error values with a chain of causes, and Result<T> for operations that yield a value.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace base {

// What kind of failure an error is, for callers that decide by it; the text says
// the rest. A wrapping error keeps its cause's code unless it is given its own, so
// the outermost error answers for the chain. Only facts the producer knows are
// coded; everything else is `unknown`.
enum class ErrorCode {
  unknown,
  cancelled,        // the context was cancelled (Error::cancelled)
  deadline,         // the context's deadline passed (Error::deadlineExceeded)
  notFound,         // the server has no such file: HTTP 404 or 410 (a missing local file is isNotExist)
  noSpace,          // no space or quota left to write: ENOSPC, EDQUOT, or our own free-space check
  refusedByServer,  // any other HTTP 4xx or 5xx answer
  integrity,        // bytes that are not what was promised: size, SHA-256, CRC-32 or signature
  unsafeInput,      // a name or path from outside that would leave its folder, refused unused
};

// The code's name, for test output and diagnostics; never shown to the player.
std::string_view errorCodeName(ErrorCode code);

// The code an operating-system error implies by itself (noSpace for ENOSPC and
// EDQUOT), `unknown` for the rest.
ErrorCode errorCodeFor(std::error_code code);

// An immutable, cheaply copyable error value. An empty Error means success, so
// functions without a result return Error and callers write `if (auto err = f())`.
// Safe to copy across threads: the shared representation is never modified.
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrorCode code = ErrorCode::unknown);

  // "prefix: <cause text>", cause kept for the classifiers; the code is the
  // cause's unless one is given.
  static Error wrap(std::string_view prefix, const Error& cause);
  static Error wrap(std::string_view prefix, const Error& cause, ErrorCode code);
  // An error whose whole text is given, with cause kept (for texts where the
  // cause does not simply follow a prefix); the code as for wrap.
  static Error withCause(std::string text, const Error& cause);
  static Error withCause(std::string text, const Error& cause, ErrorCode code);
  // An operating-system error: "context: strerror(errnum)", or the system text
  // alone when context is empty. The system code is kept for hasCode/isNotExist,
  // and the error's code follows from it (errorCodeFor).
  static Error fromErrno(int errnum, std::string_view context = {});
  static Error fromCode(std::error_code code, std::string_view context = {});
  // An error with our own text that still carries an operating-system code.
  static Error withCode(std::string text, std::error_code code);
  static Error cancelled();
  static Error deadlineExceeded();

  explicit operator bool() const noexcept { return rep_ != nullptr; }
  // The full text shown to the user; empty for success.
  const std::string& text() const noexcept;
  // The attached cause, empty when there is none.
  Error cause() const;
  // This link's own operating-system code (not the chain's).
  std::error_code code() const noexcept;
  // What kind of failure this is; `unknown` for success too.
  ErrorCode errorCode() const noexcept;
  bool is(ErrorCode code) const noexcept { return rep_ != nullptr && errorCode() == code; }

 private:
  struct Rep;
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error err) {
  return std::unexpected<Error>(std::move(err));
}

// Classifiers walk the whole chain of causes, so a cancellation stays one even
// under a wrapper that gave itself another code.
bool isCancelled(const Error& err);
bool isDeadlineExceeded(const Error& err);
bool isNotExist(const Error& err);
bool hasCode(const Error& err, std::errc code);

}  // namespace base
