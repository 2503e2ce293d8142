#pragma once
// A strict JSON reader for files the program owns: exactly one value with nothing but white
// space after it (a NUL byte included), no byte-order mark, no key twice in one object, valid UTF-8, nesting no
// deeper than json_depth::kMaxDepth.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace nimbrel::strict_json {

// Parses `text` strictly; the error message says what was refused.
Result<nlohmann::ordered_json> parse(std::string_view text);

}  // namespace nimbrel::strict_json
