#pragma once
// Reading JSON that comes from outside the program with a bound on its nesting. The JSON
// library parses without recursion, but copies, compares, writes and converts values by
// recursing once per level, so a body of a few hundred thousand '[' would overflow the stack.
// The program's own messages and files need only a handful of levels.
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace nimbrel::json_depth {

// The deepest nesting of arrays and objects any reader accepts (a top-level array is level 1).
inline constexpr int kMaxDepth = 64;

// The refusal of deeper input: "nesting deeper than 64 levels".
Error too_deep();

// Whether a parser callback's array or object start at `depth` (the library counts the levels
// already open, so a top-level value starts at 0) would open a level past kMaxDepth.
inline bool opens_too_deep(int depth) { return depth >= kMaxDepth; }

// Parses `text` as one JSON value with nothing but white space around it; anything nested past
// kMaxDepth fails with `too_deep()`, other faults with the library's message.
Result<nlohmann::json> parse(std::string_view text);
// The same, keeping the objects' keys in the order they were read.
Result<nlohmann::ordered_json> parse_ordered(std::string_view text);

// The library takes a NUL byte for the end of its input, so a value, a NUL and then anything
// at all reads as the value alone. A NUL inside a string is refused by the library itself (an
// unescaped control character), so once a text has parsed, any NUL in it lay outside the
// value: trailing input, refused here for every reader of outside JSON.
Result<void> refuse_nul(std::string_view text);

}  // namespace nimbrel::json_depth
