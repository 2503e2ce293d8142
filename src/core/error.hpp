#pragma once
// The error value every internal operation returns: a chain of short messages, outermost
// first. Wrapping adds context in front; the command layer shows only the outermost message.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace nimbrel {

class Error {
 public:
  enum class Kind { Message, Io };

  // An error of the program's own, with one message.
  static Error msg(std::string message);
  // An operating-system I/O error: its message is the system's description followed by
  // " (os error N)", the form in which such errors reach the page.
  static Error io(std::error_code ec);
  static Error io(int errno_value);
  // The current errno as an I/O error.
  static Error last_os_error();

  // A copy with `message` placed in front of the chain.
  Error context(std::string message) const&;
  Error context(std::string message) &&;

  // The outermost message (what a command returns as its failure text).
  const std::string& message() const { return chain_.front(); }
  // The whole chain, outermost first.
  const std::vector<std::string>& chain() const { return chain_; }
  // Every message joined with ": ", outermost first (for logs and start-up failures).
  std::string describe() const;
  // The innermost error's kind and, for I/O errors, its errno value.
  Kind kind() const { return kind_; }
  std::optional<int> os_code() const { return os_code_; }

 private:
  Error(std::string message, Kind kind, std::optional<int> os_code);
  std::vector<std::string> chain_;
  Kind kind_;
  std::optional<int> os_code_;
};

template <class T = void>
using Result = std::expected<T, Error>;

// Shorthand for returning an error:
// `return fail(std::format("no transcript line at {}", format_message(t)));`
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error::msg(std::move(message)));
}

namespace detail {
// The value of a successful result, moved out (nothing for a Result<void>).
template <class T>
T take_value(Result<T>&& r) {
  return std::move(*r);
}
inline void take_value(Result<void>&&) {}
}  // namespace detail

// Adds context to the error of a failed result, leaving a success untouched.
template <class T>
Result<T> with_context(Result<T> r, std::string_view message) {
  if (!r) return std::unexpected<Error>(std::move(r.error()).context(std::string(message)));
  return r;
}

}  // namespace nimbrel

// The one way to return early with an error: evaluates a Result; when it failed, the enclosing
// function (which returns a Result) returns its error; otherwise the expression gives the value
// (nothing for a Result<void>).
//   auto days = NIMBREL_TRY(list_days_in(dir));
//   NIMBREL_TRY(sync_fd(fd));
//   auto config = NIMBREL_TRY(with_context(Config::load(dir), "load config"));
// A statement expression (GCC and Clang), so that it can be used as a value. The result is
// bound, not copied: a result handed in with std::move is read in place.
#define NIMBREL_TRY(...)                                                                 \
  __extension__({                                                                        \
    auto&& nimbrel_try_ = (__VA_ARGS__);                                                 \
    if (!nimbrel_try_) return ::nimbrel::fail(std::move(nimbrel_try_).error());          \
    ::nimbrel::detail::take_value(std::move(nimbrel_try_));                              \
  })
