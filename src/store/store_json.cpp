// The day-file line format: the exact writer of one `Record`, and the JSON forms of lines and
// spans in answers.
#include "core/json_string.hpp"
#include "core/utf8.hpp"
#include "store/store.hpp"
#include "store/store_internal.hpp"

namespace nimbrel::store {

namespace {

// Day files write one U+FFFD per broken character (the JSON writer's own rule is one per byte):
// the text is cleaned first when it needs it.
void append_escaped(std::string& out, std::string_view s) {
  // A text that is valid UTF-8 takes the direct path without a copy; `sanitize` builds a new
  // string only for the broken ones.
  if (utf8::valid(s)) {
    append_json_string(out, s);
  } else {
    append_json_string(out, utf8::sanitize(s));
  }
}

void append_span_start(std::string& out, const SpanStart& s) {
  out += "{\"id\":";
  append_escaped(out, s.id);
  out += ",\"title\":";
  append_escaped(out, s.title);
  out += ",\"notes\":";
  append_escaped(out, s.notes);
  out += ",\"created_at\":\"";
  out += format_rfc3339(s.created_at);
  out += '"';
  // A user span gets no `source` key. The reader leaves the field's default in place when the key
  // is missing, so the two must agree.
  if (s.source == SpanSource::Calendar) out += ",\"source\":\"calendar\"";
  if (s.event_id) {
    out += ",\"event_id\":";
    append_escaped(out, *s.event_id);
  }
  out += '}';
}

// A line's keys, without the closing brace.
void append_line_keys(std::string& out, const LocalTime& t, std::uint64_t d, std::string_view text,
                      const std::optional<std::string>& lang) {
  // `t` comes first and unescaped because `parse_records_between` judges a line's start on that
  // prefix alone; with another key in front, each line would go through the full reader.
  out += "{\"t\":\"";
  append_rfc3339(out, t);
  out += "\",\"d\":";
  out += std::to_string(d);
  out += ",\"text\":";
  append_escaped(out, text);
  if (lang) {
    out += ",\"lang\":";
    append_escaped(out, *lang);
  }
}

}  // namespace

std::string lines_json(const std::vector<TranscriptLine>& lines) {
  std::string out;
  // Two bytes for the brackets, then 64 per line for keys, time and numbers, plus a sixteenth for
  // escapes: ten lines of 100 bytes give 1642, and 1744 are reserved. A low guess only costs a
  // reallocation.
  std::size_t size = 2;
  for (const auto& l : lines) size += l.text.size() + 64;
  out.reserve(size + size / 16);
  out.push_back('[');
  for (const auto& l : lines) {
    // Only the bracket is there before the first line, so no comma leads; an empty list gives
    // `[]`.
    if (out.size() > 1) out.push_back(',');
    append_line_keys(out, l.t, l.d, l.text, l.lang);
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

// Appends to `out` without clearing it and adds no line end, so a caller can build several lines
// in one buffer and must separate them itself.
void append_record_json(std::string& out, const Record& r) {
  append_line_keys(out, r.t, r.d, r.text, r.lang);
  if (r.span_start) {
    out += ",\"span_start\":";
    append_span_start(out, *r.span_start);
  }
  if (r.span_end) {
    out += ",\"span_end\":";
    append_escaped(out, *r.span_end);
  }
  out += '}';
}

std::string record_json(const Record& r) {
  std::string out;
  append_record_json(out, r);
  return out;
}

std::string_view source_name(SpanSource s) { return s == SpanSource::Calendar ? "calendar" : "user"; }

void to_json(nlohmann::ordered_json& j, const TranscriptLine& l) {
  j = nlohmann::ordered_json::object();
  j["t"] = format_rfc3339(l.t);
  j["d"] = l.d;
  j["text"] = l.text;
  if (l.lang) j["lang"] = *l.lang;
}

// `ordered_json` keeps insertion order, so the order of these assignments is the order of the keys
// in the answer.
void to_json(nlohmann::ordered_json& j, const Span& s) {
  j = nlohmann::ordered_json::object();
  j["id"] = s.id;
  j["title"] = s.title;
  j["ts_start"] = format_rfc3339(s.ts_start);
  j["ts_end"] = format_rfc3339(s.ts_end);
  j["created_at"] = format_rfc3339(s.created_at);
  j["notes"] = s.notes;
  j["open"] = s.open;
  if (s.source != SpanSource::User) j["source"] = source_name(s.source);
  if (s.event_id) j["event_id"] = *s.event_id;
}

void to_json(nlohmann::ordered_json& j, const SpanDetail& s) {
  j = nlohmann::ordered_json::object();
  j["span"] = s.span;
  j["lines"] = s.lines;
}

}  // namespace nimbrel::store
