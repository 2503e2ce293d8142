/*
 * Builds errors from texts or errno values and wraps them by adding messages in front, leaving the
 * kind and code as first set.
 */
#include "core/error.hpp"

#include <cerrno>
#include <cstring>
#include <format>

namespace nimbrel {

Error::Error(std::string message, Kind kind, std::optional<int> os_code)
    : chain_{std::move(message)}, kind_(kind), os_code_(os_code) {}

Error Error::msg(std::string message) { return Error(std::move(message), Kind::Message, std::nullopt); }

Error Error::io(int errno_value) {
  return Error(std::format("{} (os error {})", std::strerror(errno_value), errno_value), Kind::Io,
               errno_value);
}

Error Error::io(std::error_code ec) {
  // Values of both categories are read as errno numbers; other categories keep their own text and
  // carry no code.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return io(ec.value());
  return Error(ec.message(), Kind::Io, std::nullopt);
}

// Call before anything else can overwrite errno.
Error Error::last_os_error() { return io(errno); }

Error Error::context(std::string message) const& {
  Error copy = *this;
  // Without the move, this overload would call itself endlessly.
  return std::move(copy).context(std::move(message));
}

Error Error::context(std::string message) && {
  chain_.insert(chain_.begin(), std::move(message));
  return std::move(*this);
}

std::string Error::describe() const {
  std::string out;
  for (const auto& m : chain_) {
    // An empty first message gets no separator: "" then "x" gives "x".
    if (!out.empty()) out += ": ";
    out += m;
  }
  return out;
}

}  // namespace nimbrel
