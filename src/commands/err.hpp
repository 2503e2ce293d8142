#pragma once
// `err`: an error to the text a command fails with (the one conversion for every command).
#include <exception>
#include <string>
#include <system_error>

#include "core/error.hpp"

namespace nimbrel::commands {

// The program's own errors, and the opener's (which reach us as Error values): the outermost
// message only; the causes are not shown. An Error made from an operating-system error already
// reads "<description> (os error N)".
std::string err(Error e);
// An operating-system I/O error: "<description> (os error N)".
std::string err(std::error_code ec);
// Work handed to the pool that did not complete: the text of what stopped it.
std::string err(const std::exception_ptr& failure);

}  // namespace nimbrel::commands
