// The day-file line format: a strict reader for one `Record`, over the JSON scanner of
// line_json.hpp.
#include "core/utf8.hpp"
#include "store/line_json.hpp"
#include "store/store.hpp"
#include "store/store_internal.hpp"

namespace nimbrel::store {

namespace {

// Reads the records of a day file, key by key, on the scanner's tokens.
class Parser : line_json::Scanner {
 public:
  // Keeps only the pointer to the zone, which must not be null because `time` dereferences it
  // unchecked.
  Parser(std::string_view s, bool keep_text, const Zone* zone)
      : Scanner(s), keep_text_(keep_text), zone_(zone) {}

  // Keys may come in any order. The first thing that does not fit ends the parse with none, so a
  // line is read whole or not at all and no half-filled record gets out.
  std::optional<Record> record() {
    Record r;
    constexpr unsigned T = 1, D = 2, TEXT = 4, LANG = 8, START = 16, END = 32;
    unsigned seen = 0;
    if (!take('{')) return std::nullopt;
    ws();
    if (peek('}')) return std::nullopt;  // no `t`
    std::string_view key;
    for (;;) {
      ws();
      if (!view(key)) return std::nullopt;
      if (!take(':')) return std::nullopt;
      ws();
      unsigned bit = key == "t" ? T : key == "d" ? D : key == "text" ? TEXT : key == "lang" ? LANG
                     : key == "span_start" ? START : key == "span_end" ? END : 0;
      // A repeated known key refuses the line: after `t` and `d`, `seen` is 3, and a second `d`
      // (2) overlaps it. Unknown keys have bit 0, so they may repeat.
      if (bit & seen) return std::nullopt;
      seen |= bit;
      switch (bit) {
        case T: {
          auto t = time();
          if (!t) return std::nullopt;
          r.t = *t;
          break;
        }
        case D:
          if (!u64(r.d)) return std::nullopt;
          break;
        case TEXT:
          // With a null target the string is still scanned, so a broken text makes the line
          // unreadable whether or not texts are kept.
          if (!string(keep_text_ ? &r.text : nullptr)) return std::nullopt;
          break;
        case LANG:
          if (!optional_string(r.lang)) return std::nullopt;
          break;
        case START:
          // An explicit null counts as no marker, though it still sets the bit, so a second
          // `span_start` is refused.
          if (!null()) {
            auto s = span_start();
            if (!s) return std::nullopt;
            r.span_start = std::move(*s);
          }
          break;
        case END:
          if (!optional_string(r.span_end)) return std::nullopt;
          break;
        default:
          // Unknown keys are stepped over, so a line with extra keys stays readable, but their
          // values must still scan.
          if (!skip_value(0)) return std::nullopt;
      }
      ws();
      if (take_here(',')) continue;
      if (take_here('}')) break;
      return std::nullopt;
    }
    // The mask is 7. A line with only `t` and `text` has `seen` 5, which differs from 7, so it is
    // refused.
    if ((seen & (T | D | TEXT)) != (T | D | TEXT)) return std::nullopt;
    ws();
    // Anything but whitespace after the closing brace refuses the line, so two objects run
    // together on one line yield no record, not even the first.
    if (!at_end()) return std::nullopt;
    return r;
  }

 private:
  // Works like `record`, with its own set of bits. A failure here makes the caller drop the whole
  // line, not just the marker.
  std::optional<SpanStart> span_start() {
    constexpr unsigned ID = 1, TITLE = 2, NOTES = 4, CREATED = 8, SOURCE = 16, EVENT = 32;
    unsigned seen = 0;
    SpanStart s;
    if (!take_here('{')) return std::nullopt;
    ws();
    if (take_here('}')) return std::nullopt;
    std::string_view key;
    for (;;) {
      ws();
      if (!view(key)) return std::nullopt;
      if (!take(':')) return std::nullopt;
      ws();
      unsigned bit = key == "id" ? ID : key == "title" ? TITLE : key == "notes" ? NOTES
                     : key == "created_at" ? CREATED : key == "source" ? SOURCE
                     : key == "event_id" ? EVENT : 0;
      if (bit & seen) return std::nullopt;
      seen |= bit;
      switch (bit) {
        case ID:
          if (!string(&s.id)) return std::nullopt;
          break;
        case TITLE:
          if (!string(&s.title)) return std::nullopt;
          break;
        case NOTES:
          if (!string(&s.notes)) return std::nullopt;
          break;
        case CREATED: {
          auto t = time();
          if (!t) return std::nullopt;
          s.created_at = *t;
          break;
        }
        case SOURCE: {
          std::string_view v;
          if (!view(v)) return std::nullopt;
          // An unknown source refuses the line instead of falling back to user.
          if (v == "user") s.source = SpanSource::User;
          else if (v == "calendar") s.source = SpanSource::Calendar;
          else return std::nullopt;
          break;
        }
        case EVENT:
          if (!optional_string(s.event_id)) return std::nullopt;
          break;
        default:
          if (!skip_value(0)) return std::nullopt;
      }
      ws();
      if (take_here(',')) continue;
      if (take_here('}')) break;
      return std::nullopt;
    }
    // `notes`, `source` and `event_id` may be missing. The mask is 11: `id`, `title` and `notes`
    // alone give 7, of which 3 remains, so a marker without `created_at` is refused.
    if ((seen & (ID | TITLE | CREATED)) != (ID | TITLE | CREATED)) return std::nullopt;
    return s;
  }

  // Only the instant survives from the written time; its offset is replaced by the zone's. For
  // example, 10:00+02:00 is 08:00 UTC and becomes 09:00 in a zone one hour ahead of UTC.
  std::optional<LocalTime> time() {
    std::string_view v;
    if (!view(v)) return std::nullopt;
    auto t = parse_rfc3339(v);
    if (!t) return std::nullopt;
    return LocalTime::from_utc(t->utc, *zone_);
  }

  bool keep_text_;
  const Zone* zone_;
};

}  // namespace

std::optional<Record> parse_record_impl(std::string_view line, bool keep_text,
                                        const Zone* zone) {
  // Callers that parse many lines pass the zone so that it is not looked up for each one.
  return Parser(line, keep_text, zone ? zone : &local_zone()).record();
}

std::optional<Record> parse_record(std::string_view line) {
  return parse_record_impl(line, true, &local_zone());
}

}  // namespace nimbrel::store
