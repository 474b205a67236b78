// Error values with a chain of causes, and Result<T> for operations that yield a value.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace base {

// An immutable, cheaply copyable error value. An empty Error means success, so
// functions without a result return Error and callers write `if (auto err = f())`.
// Safe to copy across threads: the shared representation is never modified.
class [[nodiscard]] Error {
 public:
  enum class Kind { plain, cancelled, deadlineExceeded };

  Error() = default;
  explicit Error(std::string text);

  // "prefix: <cause text>", cause kept for the classifiers.
  static Error wrap(std::string_view prefix, const Error& cause);
  // An error whose whole text is given, with cause kept (for texts where the
  // cause does not simply follow a prefix).
  static Error withCause(std::string text, const Error& cause);
  // An operating-system error: "context: strerror(errnum)", or the system text
  // alone when context is empty. The code is kept for hasCode/isNotExist.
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
  Kind kind() const noexcept;

 private:
  struct Rep;
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// Classifiers walk the whole chain of causes.
bool isCancelled(const Error& err);
bool isDeadlineExceeded(const Error& err);
bool isNotExist(const Error& err);
bool hasCode(const Error& err, std::errc code);

}  // namespace base
