#pragma once
// Fast JSON text for the MCP server's large answers (a span's transcript runs to hundreds of
// kilobytes): the same text as nlohmann::json's dump, written without its per-byte UTF-8 state
// machine.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "store/store.hpp"

namespace nimbrel::mcp {

// Appends `text` as a JSON string, quotes included, escaped as nlohmann::json's dump does: the
// quotation mark, the backslash and \b \f \n \r \t with a backslash, other characters below
// U+0020 as \u00xx, everything else as its UTF-8 bytes.
// A byte that does not belong to a valid UTF-8 sequence is written as U+FFFD.
void append_json_string(std::string& out, std::string_view text);

// `value` as JSON text indented by two spaces per level, as nlohmann::json's dump(2): one member
// or element per line, ": " after keys, empty arrays and objects as [] and {}, no final line break.
std::string pretty_json(const nlohmann::ordered_json& value);

// A span with its lines as pretty JSON: the same text as pretty_json of its JSON record, written
// straight from the record (a long span has thousands of lines).
std::string span_detail_text(const store::SpanDetail& detail);

}  // namespace nimbrel::mcp
