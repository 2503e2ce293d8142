#pragma once
// The feed reader: the program `nimbrel-ics-reader`, beside `nimbrel-app`, in which libical
// reads a feed's text. libical can crash on a feed (a rule that faults as its iterator is made,
// a nesting so deep that freeing it overflows the stack) or hold a core for minutes in one
// call; in a process of its own that costs one read, never the program, and the kernel ends
// it at its limits.
//
// One reader serves one text (ics_wire.hpp: the text, then the requests, on standard input; the
// shared note on descriptor 3; answers on standard output): it parses the text once, then
// answers the days (ParsedFeed::events) and the calendar's name asked in turn, one request at
// a time. Before each master and override it notes in shared memory which event it is on, so
// that the program can read the feed again without an event that killed it; and while an event
// is read, before the work done for another part of the feed (an override whose RECURRENCE-ID
// its master reads, a zone of the feed's own as its changes are worked out), that part, until
// the event's note comes back. It answers before anything frees the parse, and ends with
// `_exit`, freeing nothing: when its input closes, or after kIdleExit without a request (the
// program reaps it then); the kernel kills it when the program ends (core/child_keeper.hpp), and
// a crash runs no core handler (it is not dumpable).
//
// Limits, all the kernel's: kEventCpu of processor time per part noted (ITIMER_PROF, armed before
// each, and what was left of an event's put back after a part read aside; SIGPROF ends the
// reader), kRequestCpu for the parsing and for each request (RLIMIT_CPU, raised before each;
// SIGXCPU ends it), no core file, and kReaderMemory of address space (not in the sanitizer
// build, whose shadow memory reserves terabytes). The program adds a wall-clock limit and a cap
// on the answer's size (ics_reader_process.hpp). A SIGXCPU or SIGPROF that a process sent (its
// si_code says so; the kernel's for the limits says the kernel) ends the reader all the same, but
// its handler first notes it beside the note (wire::note_sent_signal): the program cannot see
// who sent the signal that ended a child, and a request to end from outside is not the text's.
//
// Its answers carry the request's warnings: at most kWarningsPerEvent of one event, and at most
// wire::kMostWarnings in all, each made valid UTF-8 and then cut to wire::kLongestWarning bytes at
// a character's end, the rest counted; and at most ics::kMostHeldBytes of events (MapLimits::held),
// their titles and ids valid UTF-8 as they are counted. Every text it sends is valid UTF-8, so
// the program holds what the reader counted.
//
// Threads and locks: one thread, no locks.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "calendar/ics.hpp"

namespace nimbrel::calendar::ics {

// The program's file name, beside the running executable.
inline constexpr const char* kReaderProgram = "nimbrel-ics-reader";

inline constexpr std::chrono::seconds kEventCpu{1};
inline constexpr std::chrono::seconds kRequestCpu{10};
inline constexpr std::chrono::seconds kIdleExit{120};
inline constexpr std::uint64_t kReaderMemory = 1024ull * 1024 * 1024;
// The warnings of one event an answer carries; one more says how many of its others were left
// out (a feed naming an unknown TZID in hundreds of values of one event, say).
inline constexpr std::size_t kWarningsPerEvent = 3;

// Called before each part of a feed is read, after its note: an event, or (`aside`) a part read
// while an event is (an override whose RECURRENCE-ID its master reads, a zone of the feed's own);
// and with none once a day's last event is done, before its answer.
using BeforePart = std::function<void(const FeedEvent* part, bool aside)>;

// Runs the reader and ends the process. `before_part`, `request_cpu` (the processor time of a
// request), `idle_exit` and `before_parse` (called once the text is in, as its parse begins) are
// the test readers' seams; the program passes none.
[[noreturn]] void serve_reader(BeforePart before_part = {}, std::chrono::seconds request_cpu = kRequestCpu,
                               std::chrono::seconds idle_exit = kIdleExit, std::function<void()> before_parse = {});

}  // namespace nimbrel::calendar::ics
