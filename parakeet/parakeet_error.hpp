#pragma once
// The Parakeet recogniser's errors: an Error whose message starts with the prefix of its kind
// ("Config error: vocab.txt not found in /models/parakeet-v3").
#include <string_view>

#include "core/error.hpp"

namespace nimbrel::parakeet {

enum class ErrorKind { Io, Onnx, Audio, Model, Tokenizer, Config };

// "IO error", "ONNX Runtime error", "Audio processing error", "Model error", "Tokenizer error",
// "Config error".
std::string_view kind_name(ErrorKind kind);

// An error of the kind with the inner text: "{kind name}: {text}".
Error error(ErrorKind kind, std::string_view text);
// An error of the ONNX Runtime layer as the recogniser reports it.
Error onnx_error(const Error& runtime);

}  // namespace nimbrel::parakeet
