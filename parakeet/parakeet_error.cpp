/*
 * Builds the recogniser's errors as plain messages, in which the kind survives only as the leading
 * prefix.
 */
#include "parakeet/parakeet_error.hpp"

#include <format>

namespace nimbrel::parakeet {

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Io: return "IO error";
    case ErrorKind::Onnx: return "ONNX Runtime error";
    case ErrorKind::Audio: return "Audio processing error";
    case ErrorKind::Model: return "Model error";
    case ErrorKind::Tokenizer: return "Tokenizer error";
    case ErrorKind::Config: return "Config error";
  }
  // Reached only by a value outside the enumerators, since each of those returns above.
  return "error";
}

Error error(ErrorKind kind, std::string_view text) {
  return Error::msg(std::format("{}: {}", kind_name(kind), text));
}

Error onnx_error(const Error& runtime) { return error(ErrorKind::Onnx, runtime.describe()); }

}  // namespace nimbrel::parakeet
