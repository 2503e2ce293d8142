#pragma once
// Fast JSON text for the MCP server's large answers (a span's transcript runs to hundreds of
// kilobytes): the same text as nlohmann::json's dump, written without its per-byte UTF-8 state
// machine.
//
// Bodies go out through a fixed-length content provider (httplib then does not compress them;
// brotli on a 360 KB transcript cost ~1 s a call), and tool answers are written by `mcp_json` (same
// text as nlohmann's dump, several times faster): `read_span`'s text straight from the `SpanDetail`
// (`span_detail_text`, no `ordered_json` in between), and the escaper scans sixteen bytes at a time
// (SSE2) and writes in 4 KiB slices, each with room for its worst case. DELETE answers carry
// `Connection: close`: httplib loses the next request on a kept-alive connection after a DELETE
// without Content-Length, which is how fetch sends it.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "store/store.hpp"

namespace nimbrel::mcp {

// `value` as JSON text indented by two spaces per level, as nlohmann::json's dump(2): one member
// or element per line, ": " after keys, empty arrays and objects as [] and {}, no final line break.
std::string pretty_json(const nlohmann::ordered_json& value);

// A span with its lines as pretty JSON: the same text as pretty_json of its JSON record, written
// straight from the record (a long span has thousands of lines).
std::string span_detail_text(const store::SpanDetail& detail);

}  // namespace nimbrel::mcp
