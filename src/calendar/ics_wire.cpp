/*
 * Turns requests, answers and a small progress note into the forms in which two sides exchange
 * them, and back. A request is one line of text, written by request_line and read by
 * parse_request. An answer is a fixed header followed by a binary payload: encode builds both,
 * answer_progress tells from the bytes gathered so far whether the answer is whole, and decode
 * takes the payload after parse_header has given its kind. Payloads are written through Out and
 * read through In in the same field order, so a change to one side needs the matching change in
 * the other. The note is a struct guarded by a sequence counter, which lets a reader notice that a
 * write overlapped its copy.
 */
#include "calendar/ics_wire.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <format>
#include <map>
#include <tuple>

#include "calendar/ics.hpp"
#include "core/utf8.hpp"

namespace nimbrel::calendar::ics::wire {

namespace {

// Four bytes with no terminating NUL, so it is compared and copied by its length of 4, not as a C
// string.
constexpr char kMagic[4] = {'N', 'I', 'C', 'S'};
constexpr std::uint32_t kNone = UINT32_MAX;
// The warnings of its own decode adds before one that counts the rest.
constexpr std::size_t kOwnWarnings = 3;

std::atomic_ref<std::uint64_t> note_seq(Note& note) { return std::atomic_ref<std::uint64_t>(note.seq); }

// ---- Payloads ----------------------------------------------------------------------------

class Out {
 public:
  // Appends the value's own bytes, in the machine's byte order and with no padding between fields.
  // Both ends must therefore agree on the width of T, which is why callers cast or name the type.
  template <class T>
  void number(T value) {
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    text_.append(bytes, sizeof(T));
  }
  // A text is its size in 4 bytes, then its bytes without a terminator: "abc" takes 7 bytes and an
  // empty text 4.
  void text(std::string_view t) {
    number(static_cast<std::uint32_t>(t.size()));
    text_.append(t);
  }
  std::string& bytes() { return text_; }

 private:
  std::string text_;
};

// A cursor over a payload it does not own. Each read checks the remaining size first and returns
// false when too little is left; after a false the position may lie inside an item, so callers
// give up instead of reading on.
class In {
 public:
  explicit In(std::string_view bytes) : rest_(bytes) {}

  template <class T>
  bool number(T& value) {
    if (rest_.size() < sizeof(T)) return false;
    // Copied rather than cast, since a field may start at any address: texts of any length come
    // before it.
    std::memcpy(&value, rest_.data(), sizeof(T));
    rest_.remove_prefix(sizeof(T));
    return true;
  }
  // The view points into the payload and is good only as long as those bytes are.
  bool view(std::string_view& out) {
    std::uint32_t size = 0;
    if (!number(size) || rest_.size() < size) return false;
    out = rest_.substr(0, size);
    rest_.remove_prefix(size);
    return true;
  }
  // A text of the feed's, made valid UTF-8 here, where it enters the program: each ill-formed
  // sequence becomes U+FFFD.
  bool text(std::string& out) {
    std::string_view bytes;
    if (!view(bytes)) return false;
    out = utf8::sanitize(bytes);
    return true;
  }
  // A count of items that each take at least `least` bytes, which the rest can hold.
  bool count(std::uint32_t& n, std::size_t least) { return number(n) && n <= rest_.size() / least; }
  bool done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// Takes 12 bytes: 8 for the UTC nanoseconds and 4 for the offset in seconds. get_time reads them
// in the same order.
void put_time(Out& out, const LocalTime& t) {
  out.number<std::int64_t>(t.utc.time_since_epoch().count());
  out.number<std::int32_t>(static_cast<std::int32_t>(t.offset.count()));
}

bool get_time(In& in, LocalTime& t) {
  std::int64_t ns = 0;
  std::int32_t offset = 0;
  if (!in.number(ns) || !in.number(offset)) return false;
  t.utc = SysNanos{Nanos{ns}};
  t.offset = std::chrono::seconds{offset};
  // An instant of the represented range, an offset of at most a day and a few hours.
  return t.utc >= kFirstInstant && t.utc <= kLastInstant && std::abs(offset) <= 26 * 3600;
}

// Only 0 and 1 are accepted, so any other byte fails the whole decode instead of counting as true.
bool get_flag(In& in, bool& flag) {
  std::uint8_t b = 0;
  if (!in.number(b) || b > 1) return false;
  flag = b == 1;
  return true;
}

// At most `most` texts, each of at most `longest` bytes as sent; one that its repair makes longer
// is cut at the character boundary at or before `longest` (the reader sends valid UTF-8, so only
// a reader that does not cuts there).
bool get_texts(In& in, std::vector<std::string>& texts, std::size_t most = SIZE_MAX,
               std::size_t longest = SIZE_MAX) {
  std::uint32_t n = 0;
  // The 4 is the size prefix each text has at least. With 10 bytes left a count of 3 fails here,
  // because 10 / 4 is 2.
  if (!in.count(n, 4) || n > most) return false;
  texts.reserve(std::min<std::size_t>(n, kMostWarnings));  // grown as read past that
  for (std::uint32_t i = 0; i < n; ++i) {
    std::string_view bytes;
    // The limit is checked on the bytes as sent, before the repair, so an overlong text fails
    // without being copied.
    if (!in.view(bytes) || bytes.size() > longest) return false;
    std::string& t = texts.emplace_back(utf8::sanitize(bytes));
    if (t.size() > longest) t.resize(utf8::boundary_at_or_before(t, longest));
  }
  return true;
}

// A list over either limit is refused as a whole, not shortened.
bool get_warnings(In& in, std::vector<std::string>& warnings) {
  return get_texts(in, warnings, kMostWarnings, kLongestWarning);
}

void put_texts(Out& out, const std::vector<std::string>& texts) {
  out.number(static_cast<std::uint32_t>(texts.size()));
  for (const auto& t : texts) out.text(t);
}

// Writes a table of kinds, then the events, each with an index into that table. Events titled A,
// B, A with equal flags give the table A, B and the indexes 0, 1, 0, so a repeated title is sent
// once. The keys view the titles in `events`, which must not change meanwhile.
void put_events(Out& out, const std::vector<CalendarEvent>& events) {
  // Each distinct title (with the flags an event's occurrences share) once.
  std::map<std::tuple<std::string_view, bool, MeetingEvidence>, std::uint32_t> kinds;
  std::vector<std::uint32_t> kind_of;
  kind_of.reserve(events.size());
  for (const auto& e : events) {
    // The size is taken before the insertion, so a new kind gets the next free index; a known one
    // keeps the index it has.
    auto [it, added] = kinds.try_emplace({e.title, e.cancelled, e.evidence}, static_cast<std::uint32_t>(kinds.size()));
    kind_of.push_back(it->second);
  }
  // The map is sorted by key, but the reader finds kinds by position, so they are put back in
  // index order before being written.
  std::vector<const std::tuple<std::string_view, bool, MeetingEvidence>*> ordered(kinds.size());
  for (const auto& [key, index] : kinds) ordered[index] = &key;
  out.number(static_cast<std::uint32_t>(ordered.size()));
  for (const auto* k : ordered) {
    out.text(std::get<0>(*k));
    out.number<std::uint8_t>(std::get<1>(*k) ? 1 : 0);
    out.number<std::uint8_t>(static_cast<std::uint8_t>(std::get<2>(*k)));
  }
  out.number(static_cast<std::uint32_t>(events.size()));
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& e = events[i];
    out.number(kind_of[i]);
    out.text(e.id);
    put_time(out, e.start);
    put_time(out, e.end);
    out.number<std::uint8_t>(e.all_day ? 1 : 0);
  }
}

// Reads what put_events wrote and keeps the events within kMostHeldBytes. Malformed bytes return
// false, while too many events is no error: the event that would pass the limit is dropped with
// all its occurrences and a warning is added. False may leave `events` partly filled, so the
// caller must discard it.
bool get_events(In& in, std::vector<CalendarEvent>& events, std::vector<std::string>& warnings) {
  // A title as sent (a view of the payload), made valid UTF-8 once when its bytes are not.
  struct Kind {
    std::string_view title;
    std::uint32_t repaired = kNone;  // its place in `repaired`, if it was repaired
    bool cancelled = false;
    MeetingEvidence evidence = MeetingEvidence::Unknown;
    bool left_out = false;  // its occurrences would take the events past kMostHeldBytes
  };
  std::vector<std::string> repaired;
  std::uint32_t n = 0;
  // A kind takes at least 6 bytes: 4 for the title's size, 1 for the flag and 1 for the evidence.
  if (!in.count(n, 6)) return false;
  // Grown as read: a count the payload cannot hold fails before anything is made for it.
  std::vector<Kind> kinds;
  for (std::uint32_t i = 0; i < n; ++i) {
    Kind& k = kinds.emplace_back();
    std::uint8_t evidence = 0;
    // The range check comes before the cast below, so no value past the last enumerator becomes a
    // MeetingEvidence.
    if (!in.view(k.title) || !get_flag(in, k.cancelled) || !in.number(evidence) ||
        evidence > static_cast<std::uint8_t>(MeetingEvidence::Unknown))
      return false;
    k.evidence = static_cast<MeetingEvidence>(evidence);
    if (!utf8::valid(k.title)) {
      k.repaired = static_cast<std::uint32_t>(repaired.size());
      repaired.push_back(utf8::sanitize(k.title));
    }
  }
  // An event takes at least 33 bytes: 4 for its kind, 4 for the id's size, 12 for each of the two
  // times and 1 for the flag.
  if (!in.count(n, 33)) return false;
  // Bounds the room made up front by the memory limit, however large the count sent.
  events.reserve(std::min<std::uint64_t>(n, kMostHeldBytes / sizeof(CalendarEvent)));
  std::vector<std::uint32_t> kind_of;  // of each event kept
  std::uint64_t held = 0;
  // Its own warnings, as the reader's: a few, then one that counts the rest.
  std::size_t left_out = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint32_t kind = 0;
    std::string_view id_bytes;
    CalendarEvent e;
    // The kind is checked against the table before it is used as an index. The whole event is read
    // even if its kind is already left out, since the next one starts where this one ends.
    if (!in.number(kind) || kind >= kinds.size() || !in.view(id_bytes) || !get_time(in, e.start) ||
        !get_time(in, e.end) || !get_flag(in, e.all_day))
      return false;
    Kind& k = kinds[kind];
    if (k.left_out) continue;
    std::string id = utf8::sanitize(id_bytes);
    // `repaired` no longer grows at this point, so a view of one of its strings stays good.
    const std::string_view title = k.repaired == kNone ? k.title : repaired[k.repaired];
    const std::uint64_t bytes = ics::held_bytes(title.size(), id.size());
    // Counted per occurrence with the full title, though the payload holds the title once: a small
    // payload can expand into far more memory.
    if (held + bytes > kMostHeldBytes) {
      k.left_out = true;
      // Counts kinds, not occurrences, because later ones of the same kind skip at the top of the
      // loop. With 5 kinds left out, three get their own warning and the last warning counts 2
      // more.
      if (++left_out <= kOwnWarnings) {
        const std::size_t shown = utf8::boundary_at_or_before(id, 200);
        warnings.push_back(std::format("ICS event {}: left out: its occurrences would take the day's events past {} MiB",
                                       id.substr(0, shown), kMostHeldBytes >> 20));
      }
      continue;
    }
    held += bytes;
    e.provider = ProviderKind::Ics;
    e.id = std::move(id);
    e.title = title;
    e.cancelled = k.cancelled;
    e.evidence = k.evidence;
    events.push_back(std::move(e));
    kind_of.push_back(kind);
  }
  if (left_out > kOwnWarnings)
    warnings.push_back(std::format("ICS feed: {} more events left out: their occurrences would take the day's "
                                   "events past {} MiB",
                                   left_out - kOwnWarnings, kMostHeldBytes >> 20));
  // The occurrences kept before their event was left out go too.
  if (left_out > 0) {
    // Closes the gaps in place and keeps the order. For kinds 0, 1, 0 with kind 1 left out, the
    // third event moves to the second place and the size becomes 2. `kind_of` runs parallel to
    // `events` as read, so it is indexed by i, not by `kept`.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (kinds[kind_of[i]].left_out) continue;
      if (kept != i) events[kept] = std::move(events[i]);
      ++kept;
    }
    events.resize(kept);
  }
  return true;
}

}  // namespace

// ---- The note ----------------------------------------------------------------------------

void write_note(Note& note, std::uint64_t request, NoteKind kind, std::uint64_t place, std::string_view uid,
                std::int64_t since_ns) {
  // The counter is odd while the fields change and even when they are settled: a write that finds
  // 4 sets 5, then 6. The load and store are separate steps, so only one writer may be at work at
  // a time.
  auto seq = note_seq(note);
  const std::uint64_t at = seq.load(std::memory_order_relaxed);
  seq.store(at + 1, std::memory_order_relaxed);
  // Keeps the field writes from becoming visible ahead of the odd counter; without it a reader
  // could copy new fields and still see the old even value.
  std::atomic_thread_fence(std::memory_order_release);
  note.request = request;
  note.kind = kind;
  note.place = place;
  note.since_ns = since_ns;
  note.uid_size = static_cast<std::uint32_t>(std::min(uid.size(), kNoteUid));
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (note.uid_size > 0) std::memcpy(note.uid, uid.data(), note.uid_size);
  seq.store(at + 2, std::memory_order_release);
}

// Makes one attempt and returns nothing if a write was under way or came in between; it does not
// wait or retry. The copy is trusted only once the counter is seen unchanged.
std::optional<SeenNote> read_note(const Note& note) {
  auto seq = note_seq(const_cast<Note&>(note));
  const std::uint64_t before = seq.load(std::memory_order_acquire);
  if (before % 2 != 0) return std::nullopt;
  SeenNote seen;
  seen.request = note.request;
  seen.kind = note.kind;
  seen.place = note.place;
  seen.since_ns = note.since_ns;
  // Read once into a local, so the size that is checked is the size that is used, even if a write
  // changes the field in between.
  const std::uint32_t size = note.uid_size;
  if (size > kNoteUid) return std::nullopt;
  seen.uid.assign(note.uid, size);
  // Keeps the field reads above from moving past the second look at the counter, which would then
  // prove nothing about them.
  std::atomic_thread_fence(std::memory_order_acquire);
  if (seq.load(std::memory_order_relaxed) != before) return std::nullopt;
  if (seen.kind != NoteKind::None && seen.kind != NoteKind::Master && seen.kind != NoteKind::Override &&
      seen.kind != NoteKind::Zone)
    return std::nullopt;
  return seen;
}

// Sets the flag that makes limit_signal_was_sent go by sent_signal. This field and sent_signal
// stand outside the sequence counter, as each is a single atomic value.
void note_signals_told(Note& note) {
  std::atomic_ref<std::uint32_t>(note.signals_told).store(1, std::memory_order_release);
}

// Holds one signal only: a later call replaces the earlier one.
void note_sent_signal(Note& note, int signal) {
  std::atomic_ref<std::int32_t>(note.sent_signal).store(signal, std::memory_order_release);
}

// Until signals_told is set, nothing is known about who sent a signal, so the answer is true for
// any signal. After that it is true only for the signal last stored.
bool limit_signal_was_sent(const Note& note, int signal) {
  // atomic_ref needs a non-const object; the note is only loaded from here.
  Note& seen = const_cast<Note&>(note);
  return std::atomic_ref<std::uint32_t>(seen.signals_told).load(std::memory_order_acquire) == 0 ||
         std::atomic_ref<std::int32_t>(seen.sent_signal).load(std::memory_order_acquire) == signal;
}

// ---- Requests ----------------------------------------------------------------------------

std::string request_line(const Request& request) {
  // The newline ends the line for the receiver. parse_request expects it already removed and
  // refuses a line that still has it.
  if (request.kind == Request::Kind::Name) return "name\n";
  std::string line = std::format("day {:%F}", std::chrono::sys_days{request.date});
  for (const auto& [word, places] : {std::pair{" skip ", &request.skip}, std::pair{" unread ", &request.unread},
                                     std::pair{" zones ", &request.zones}}) {
    // The list's word stands before its first place and a comma before each further one, so an
    // empty list writes nothing at all. A day with skip 3 and 7 and zones 1 reads "day 2024-05-06
    // skip 3,7 zones 1".
    const char* sep = word;
    for (std::size_t place : *places) {
      line += std::format("{}{}", sep, place);
      sep = ",";
    }
  }
  return line + "\n";
}

std::optional<Request> parse_request(std::string_view line) {
  if (line == "name") return Request{Request::Kind::Name, {}, {}, {}, {}};
  // "day " and a ten-character date make 14, which also makes the fixed positions read below safe
  // to index.
  if (!line.starts_with("day ") || line.size() < 14) return std::nullopt;
  // Succeeds only if every character was used, so "3x" fails, and so does an empty string, as
  // after a trailing comma.
  const auto number = [](std::string_view digits, auto& value) {
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return ec == std::errc{} && end == digits.data() + digits.size();
  };
  int y = 0;
  unsigned m = 0, d = 0;
  const std::string_view date = line.substr(4, 10);
  if (date[4] != '-' || date[7] != '-' || !number(date.substr(0, 4), y) || !number(date.substr(5, 2), m) ||
      !number(date.substr(8, 2), d))
    return std::nullopt;
  Request request{Request::Kind::Day, Date{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}}, {}, {}, {}};
  // Refuses dates that have the right form but do not exist, such as 2023-02-30.
  if (!request.date.ok()) return std::nullopt;
  std::string_view rest = line.substr(14);
  // Each list at most once, in this order.
  for (const auto& [word, places] : {std::pair{std::string_view(" skip "), &request.skip},
                                     std::pair{std::string_view(" unread "), &request.unread},
                                     std::pair{std::string_view(" zones "), &request.zones}}) {
    if (!rest.starts_with(word)) continue;
    rest.remove_prefix(word.size());
    // Stops at the space before the next word and leaves it in `rest`, because each word is
    // matched with its leading space. From " skip 3,7 zones 1" the list is "3,7" and " zones 1"
    // remains.
    const std::size_t end = std::min(rest.find(' '), rest.size());
    std::string_view list = rest.substr(0, end);
    rest.remove_prefix(end);
    while (true) {
      const auto comma = list.find(',');
      std::size_t place = 0;
      if (!number(list.substr(0, comma), place)) return std::nullopt;
      places->insert(place);
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  // Catches unknown words, repeated lists and lists out of order, since none of these are consumed
  // by the loop.
  if (!rest.empty()) return std::nullopt;
  return request;
}

// ---- Answers -----------------------------------------------------------------------------

std::string encode(const Answer& answer) {
  Out out;
  // Room for the header, filled in below once the payload's length is known. The zeros also set
  // bytes 5 to 7, which parse_header requires to be zero.
  out.bytes().append(kHeaderBytes, '\0');
  put_texts(out, answer.warnings);
  switch (answer.kind) {
    case AnswerKind::Events: put_events(out, answer.events); break;
    case AnswerKind::Name:
      // Flag and text are both written even without a name, so the layout does not vary and a
      // missing name stays distinct from an empty one.
      out.number<std::uint8_t>(answer.name ? 1 : 0);
      out.text(answer.name.value_or(""));
      break;
    case AnswerKind::Failure: put_texts(out, answer.failure); break;
  }
  std::string& bytes = out.bytes();
  // The length leaves out the header; answer_progress adds it back.
  const std::uint64_t length = bytes.size() - kHeaderBytes;
  std::memcpy(bytes.data(), kMagic, 4);
  bytes[4] = static_cast<char>(answer.kind);
  std::memcpy(bytes.data() + 8, &length, sizeof length);
  // `bytes` is a reference, so without the move the whole answer would be copied.
  return std::move(bytes);
}

// Checks all that can be known before the payload arrives. The length limit keeps a damaged header
// from making the receiver wait for or hold an unbounded answer.
std::optional<Header> parse_header(std::span<const char, kHeaderBytes> header) {
  if (std::memcmp(header.data(), kMagic, 4) != 0 || header[5] != 0 || header[6] != 0 || header[7] != 0)
    return std::nullopt;
  const auto kind = static_cast<AnswerKind>(header[4]);
  if (kind != AnswerKind::Events && kind != AnswerKind::Name && kind != AnswerKind::Failure) return std::nullopt;
  std::uint64_t length = 0;
  std::memcpy(&length, header.data() + 8, sizeof length);
  if (length > kMaxAnswerBytes) return std::nullopt;
  return Header{kind, length};
}

// Judges all bytes received so far, so it can be called again as more arrive. One answer is
// expected: bytes beyond it make the whole Unreadable.
Progress answer_progress(std::string_view bytes) {
  if (bytes.size() < kHeaderBytes) return Progress::Incomplete;
  const auto header = parse_header(std::span<const char, kHeaderBytes>(bytes.data(), kHeaderBytes));
  if (!header) {
    // parse_header does not say why it refused, so the length is looked at again to tell an answer
    // that is too large from bytes that are no answer.
    std::uint64_t length = 0;
    std::memcpy(&length, bytes.data() + 8, sizeof length);
    return std::memcmp(bytes.data(), kMagic, 4) == 0 && length > kMaxAnswerBytes ? Progress::TooLarge
                                                                                 : Progress::Unreadable;
  }
  const std::uint64_t whole = kHeaderBytes + header->length;
  if (bytes.size() < whole) return Progress::Incomplete;
  return bytes.size() == whole ? Progress::Complete : Progress::Unreadable;
}

// Takes the payload without its header, with the kind from parse_header. Nothing partial is
// returned: any failed read discards the warnings and events already gathered.
std::optional<Answer> decode(AnswerKind kind, std::string_view payload) {
  In in(payload);
  Answer answer;
  answer.kind = kind;
  if (!get_warnings(in, answer.warnings)) return std::nullopt;
  bool ok = false;
  switch (kind) {
    case AnswerKind::Events: ok = get_events(in, answer.events, answer.warnings); break;
    case AnswerKind::Name: {
      bool has = false;
      std::string name;
      // The text is read even when the flag says there is no name, to bring the cursor to the end
      // for the check below.
      ok = get_flag(in, has) && in.text(name);
      if (has) answer.name = std::move(name);
      break;
    }
    // A failure must carry at least one text, so an empty list counts as unreadable.
    case AnswerKind::Failure: ok = get_texts(in, answer.failure) && !answer.failure.empty(); break;
  }
  // Bytes left over mean the two sides disagree on the layout, so the answer is refused even
  // though each field was read.
  if (!ok || !in.done()) return std::nullopt;
  return answer;
}

}  // namespace nimbrel::calendar::ics::wire
