#pragma once
// What the program and its feed reader (ics_reader.hpp) say to each other.
//
// The reader's descriptor 3 is a page of shared memory where it notes the event it is reading
// (`Note`). Its standard input brings first the feed's text ("text N", a line feed and N bytes),
// then the requests, one line each ("day 2025-03-10", with " skip 3,17" for events to leave out, "
// unread 17" for overrides whose RECURRENCE-ID is not read either, " zones 2" for zones of the
// feed's own to leave out; "name"); each gets one answer on its standard output: a header (the
// magic "NICS", the kind, the payload's length) and the payload, binary. Every answer carries the
// warnings the read logged. An answer of events sends each distinct title (with the cancelled flag
// and the evidence, which are the same for every occurrence of an event) once, and each occurrence
// as its index there, id, times and all-day flag.
//
// The answers bring the feed's texts into the program. The reader sends them valid UTF-8 (every
// ill-formed sequence a U+FFFD, a warning cut at a character's end after its repair), so that the
// caps it applies (a warning's length, the day's hold) count the bytes the program will hold.
// `decode` does not trust that: it makes each text (titles, ids, warnings, failures, the
// calendar's name) valid UTF-8 again, so that nothing after it (the engine's cache, the span
// links, the page) sees other bytes, and cuts a warning its repair made longer than
// kLongestWarning rather than refusing the answer. It counts what the events take as the program
// holds them (each occurrence with its own title and id, ics::held_bytes) and leaves out an event
// (all the occurrences of one title, as the answer knows them) past ics::kMostHeldBytes: the
// reader sends each title once, and a title of megabytes in every occurrence would take the
// program gigabytes. The warnings it adds for those are cut as the reader cuts its own: a few
// named, then one line counting the rest. What it makes stays within a small multiple of the
// answer's bytes: counts are checked against the bytes left (and the warnings' against
// kMostWarnings) before anything is made for them, and titles are read as views of the answer.
//
// The note is written with a sequence number that is odd while it is being written: the
// program reads it, after the reader died or overran, only when it was whole. Beside it, outside
// that sequence, the reader notes that it tells its limits' signals (SIGXCPU, SIGPROF) from those a
// process sends, and such a signal a process sent it, as it ends by it (its handler writes it, so
// plain atomic stores). Before the first, any such signal came from outside: its limits are far off.
//
// Threads and locks: none; plain functions over bytes.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/event.hpp"
#include "core/error.hpp"

namespace nimbrel::calendar::ics::wire {

// The descriptor the reader finds the note's page on.
inline constexpr int kNoteFd = 3;
// The longest text a reader takes.
inline constexpr std::size_t kMaxTextBytes = 64 * 1024 * 1024;
// The note's page.
inline constexpr std::size_t kNoteBytes = 4096;
// The most of a UID a note keeps (the rest is cut off).
inline constexpr std::size_t kNoteUid = kNoteBytes - 64;
// The largest answer the program takes.
inline constexpr std::uint64_t kMaxAnswerBytes = 64ull * 1024 * 1024;
// An answer's warnings: at most this many (the reader folds the rest into its last), each of at
// most this many bytes (the reader cuts a longer one). An answer with more does not read.
inline constexpr std::size_t kMostWarnings = 100;
inline constexpr std::size_t kLongestWarning = 1024;

// None: parsing, or between events; an event; a zone of the feed's own (its place among the
// VTIMEZONEs, its TZID in `uid`).
enum class NoteKind : std::uint32_t { None = 0, Master = 1, Override = 2, Zone = 3 };

// The reader's note, the whole of the note's page.
struct Note {
  std::uint64_t seq;      // odd while the reader writes the note
  std::uint64_t request;  // the request it belongs to, 1 the first
  NoteKind kind;
  std::uint32_t uid_size;
  std::uint64_t place;    // the event's place among the feed's VEVENTs, or the zone's
  std::int64_t since_ns;  // CLOCK_MONOTONIC when the reader began it
  std::int32_t sent_signal;    // a limit's signal a process sent, the reader ending by it; 0 none
  std::uint32_t signals_told;  // 1 once the reader tells its limits' signals from those sent
  char uid[kNoteUid];
};
static_assert(sizeof(Note) <= kNoteBytes);
static_assert(std::atomic_ref<std::int32_t>::is_always_lock_free);

// The note as the program reads it.
struct SeenNote {
  std::uint64_t request = 0;
  NoteKind kind = NoteKind::None;
  std::uint64_t place = 0;
  std::int64_t since_ns = 0;
  std::string uid;
};

// Writes the note (the reader's side).
void write_note(Note& note, std::uint64_t request, NoteKind kind, std::uint64_t place, std::string_view uid,
                std::int64_t since_ns);
// Reads the note; none when it was being written or makes no sense.
std::optional<SeenNote> read_note(const Note& note);
// Notes that the reader tells its limits' signals from those a process sends (the reader's side).
void note_signals_told(Note& note);
// Notes that a process sent the reader `signal` (the reader's side; safe in a signal handler).
void note_sent_signal(Note& note, int signal);
// Whether the reader ended by `signal` (SIGXCPU or SIGPROF) that a process sent: it noted so, or it
// did not tell them apart yet.
bool limit_signal_was_sent(const Note& note, int signal);

// A request.
struct Request {
  enum class Kind { Day, Name } kind = Kind::Day;
  Date date{};
  std::set<std::size_t> skip{};    // places of events to leave out
  std::set<std::size_t> unread{};  // places of overrides whose RECURRENCE-ID is not read either
  std::set<std::size_t> zones{};   // places of the feed's own zones to leave out
};
std::string request_line(const Request& request);  // with its line feed
std::optional<Request> parse_request(std::string_view line);  // without its line feed

// The answers.
enum class AnswerKind : char { Events = 'E', Name = 'N', Failure = 'F' };
inline constexpr std::size_t kHeaderBytes = 16;

struct Answer {
  AnswerKind kind = AnswerKind::Events;
  std::vector<std::string> warnings;
  std::vector<CalendarEvent> events;  // Events
  std::optional<std::string> name;    // Name
  std::vector<std::string> failure;   // Failure: the error's chain, outermost first
};

// The whole answer, header and payload.
std::string encode(const Answer& answer);
// The payload's kind and length from a header; none when it is not one, or the length is past
// kMaxAnswerBytes.
struct Header {
  AnswerKind kind;
  std::uint64_t length;
};
std::optional<Header> parse_header(std::span<const char, kHeaderBytes> header);
// How far the bytes read so far go: not a whole answer yet, exactly one whole answer, not an
// answer (a bad header, or bytes past the answer's end), or a header announcing more than
// kMaxAnswerBytes.
enum class Progress { Incomplete, Complete, Unreadable, TooLarge };
Progress answer_progress(std::string_view bytes);
// The answer of a payload; none when the payload does not read as one.
std::optional<Answer> decode(AnswerKind kind, std::string_view payload);

}  // namespace nimbrel::calendar::ics::wire
