#pragma once
// The one JSON string writer: a text as a JSON string, as nlohmann::json's dump writes it, fast
// enough for answers of hundreds of kilobytes (the MCP server's, the day files' lines).
#include <string>
#include <string_view>

namespace nimbrel {

// Appends `text` as a JSON string, quotes included, escaped as nlohmann::json's dump does: the
// quotation mark, the backslash and \b \f \n \r \t with a backslash, other characters below
// U+0020 as \u00xx, everything else as its UTF-8 bytes.
// A byte that does not belong to a valid UTF-8 sequence is written as U+FFFD, one per byte
// (a writer that wants one per broken character cleans its text first, utf8::sanitize).
void append_json_string(std::string& out, std::string_view text);

}  // namespace nimbrel
