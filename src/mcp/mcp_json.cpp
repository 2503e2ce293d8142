/*
 * Writes JSON as indented text by appending to one growing string. pretty_json walks a JSON value
 * recursively through write, while span_detail_text spells the same layout out in literals for one
 * span and its lines. Both leave quoting and escaping to append_json_string. A change to the
 * indentation or separators of one has to be made in the other, or their texts no longer match.
 */
#include "mcp/mcp_json.hpp"

#include <algorithm>
#include <charconv>

#include "core/json_string.hpp"

namespace nimbrel::mcp {

namespace {

// The unsigned test comes first because nlohmann's is_number_integer is also true for unsigned
// values; read as int64, 18446744073709551615 would come out as -1.
void append_number(std::string& out, const nlohmann::ordered_json& v) {
  char buf[32];
  if (v.is_number_unsigned()) {
    auto r = std::to_chars(buf, buf + sizeof buf, v.get<std::uint64_t>());
    out.append(buf, r.ptr);
  } else if (v.is_number_integer()) {
    auto r = std::to_chars(buf, buf + sizeof buf, v.get<std::int64_t>());
    out.append(buf, r.ptr);
  } else {
    out += v.dump();
  }
}

// indent is the column of the line the value starts on, which the caller has already written.
// Members go two columns deeper and the closing bracket returns to it: in {"a":[1]} the key sits
// at 2, the 1 at 4 and the ] at 2.
void write(std::string& out, const nlohmann::ordered_json& v, std::size_t indent) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ",\n";
        first = false;
        out.append(indent + 2, ' ');
        append_json_string(out, it.key());
        out += ": ";
        write(out, it.value(), indent + 2);
      }
      out += '\n';
      out.append(indent, ' ');
      out += '}';
      return;
    }
    case nlohmann::json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ",\n";
        first = false;
        out.append(indent + 2, ' ');
        write(out, e, indent + 2);
      }
      out += '\n';
      out.append(indent, ' ');
      out += ']';
      return;
    }
    case nlohmann::json::value_t::string:
      append_json_string(out, v.get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      append_number(out, v);
      return;
    default:
      out += v.dump();  // null, booleans
      return;
  }
}

}  // namespace

std::string pretty_json(const nlohmann::ordered_json& value) {
  std::string out;
  write(out, value, 0);
  return out;
}

std::string span_detail_text(const store::SpanDetail& detail) {
  const store::Span& span = detail.span;
  // An estimate that spares regrowth, not a limit: 1000 lines of 50 bytes reserve 512 + 1000 * 146
  // = 146512 bytes.
  std::size_t size = 512;
  for (const auto& line : detail.lines) size += line.text.size() + 96;
  std::string out;
  out.reserve(size);
  out += "{\n  \"span\": {\n    \"id\": ";
  append_json_string(out, span.id);
  out += ",\n    \"title\": ";
  append_json_string(out, span.title);
  // Times are RFC 3339 text: digits and punctuation that need no escaping.
  out += ",\n    \"ts_start\": \"";
  append_rfc3339(out, span.ts_start);
  out += "\",\n    \"ts_end\": \"";
  append_rfc3339(out, span.ts_end);
  out += "\",\n    \"created_at\": \"";
  append_rfc3339(out, span.created_at);
  out += "\",\n    \"notes\": ";
  append_json_string(out, span.notes);
  out += ",\n    \"open\": ";
  out += span.open ? "true" : "false";
  // A missing source key means User; event_id is likewise left out, not written as null, when
  // there is none.
  if (span.source != store::SpanSource::User) {
    out += ",\n    \"source\": ";
    append_json_string(out, store::source_name(span.source));
  }
  if (span.event_id) {
    out += ",\n    \"event_id\": ";
    append_json_string(out, *span.event_id);
  }
  out += "\n  },\n  \"lines\": ";
  // Returns early because the closing text after the loop would put a line break between the
  // brackets.
  if (detail.lines.empty()) {
    out += "[]\n}";
    return out;
  }
  out += '[';
  bool first = true;
  for (const auto& line : detail.lines) {
    out += first ? "\n    {\n      \"t\": \"" : ",\n    {\n      \"t\": \"";
    first = false;
    append_rfc3339(out, line.t);
    out += "\",\n      \"d\": ";
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, line.d).ptr);
    out += ",\n      \"text\": ";
    append_json_string(out, line.text);
    if (line.lang) {
      out += ",\n      \"lang\": ";
      append_json_string(out, *line.lang);
    }
    out += "\n    }";
  }
  out += "\n  ]\n}";
  return out;
}

}  // namespace nimbrel::mcp
