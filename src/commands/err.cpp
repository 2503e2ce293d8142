/*
 * Each overload reduces one kind of failure to plain text; the exception one rethrows it to read
 * its message, with a fixed text for null or foreign exceptions.
 */
#include "commands/err.hpp"

namespace nimbrel::commands {

std::string err(Error e) { return e.message(); }

std::string err(std::error_code ec) { return Error::io(ec).message(); }

std::string err(const std::exception_ptr& failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "task did not complete";
}

}  // namespace nimbrel::commands
