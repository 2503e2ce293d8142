#pragma once
// Reading feed texts through feed readers (ics_reader.hpp), for the feed source: one reader per
// text, kept for the next request while idle, so a week's seven days parse the text once; one
// request at a time per reader (a concurrent caller starts its own, and the one left over when
// both are done is ended).
//
// One bad event drops only itself: when a reader dies or overruns while reading a master or an
// override (a crash, a limit, an answer that does not read), the text is read again by a new
// reader without that event (a master with every copy of its UID; an override left out still
// takes its occurrence out of its series: the meeting moved, only where to is unknown, unless it
// fails again as its master reads its RECURRENCE-ID, when that is not read either), and the
// warning "ICS event {uid} could not be read: {what happened}" is logged; a zone of the feed's
// own that a reader fails on (as the reader works it out) is left out likewise ("ICS time zone
// {tzid} could not be read: …"), the events naming it read as a TZID nothing defines. After
// kRetries such retries the read fails whole ("read ICS feed" over what happened); a failure that
// nothing can be blamed for (while parsing, between events, the whole request's limits) fails it
// at once. What a text does is remembered by its hash, for the last kRememberedTexts texts: the
// parts are left out of every later read of the same text, and a whole failure fails every later
// read at once, so the rest of a week and the engine's next reads do not wait for a reader
// again. What the machine did is not remembered, and the next read tries again: a part past its
// own wall clock is left out of that read; a kill or a request to end from outside (the
// out-of-memory killer's SIGKILL, a SIGTERM, a SIGUSR1, a SIGXCPU a process sent: wherever the
// reader was, parsing, on a zone or an event, or idle) leaves nothing out: the same request is
// asked again, whole, of a new reader ("ICS feed: the reader was killed (signal 9); reading it
// again"), and after kRetries such retries the read fails ("read ICS feed: the reader was killed
// (signal 9)"), so the engine keeps its cached day; a request that passed its whole wall-clock
// limit fails its read, and is remembered for kWallFailureKept, so that a pass over a week pays
// that limit once, not for each day. A failure
// of the feed itself ("not an iCalendar document", "parse iCalendar feed", a step budget run out)
// is returned as the reader gave it, and remembered for that text and day (the text gives it again
// for that day). The reader's warnings are logged under "nimbrel::calendar::ics" as the answer
// brought them (made valid UTF-8). An idle reader that ends by itself is let go at once (its
// pipes, its note), not when its text is read again.
//
// Threads and locks: calls from several threads at once, and the child keeper's thread when an
// idle reader ends; the reader slot and the memory each have a leaf lock, never held while a
// reader is started or asked.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "calendar/event.hpp"
#include "calendar/ics_reader_process.hpp"
#include "core/error.hpp"

namespace nimbrel::calendar::ics {

// Reads after the first, each without one more part of the feed (or, after a kill from outside,
// the same whole), before a read fails whole.
inline constexpr int kRetries = 3;
// How many texts' failures are remembered, and how many days' failures of one text.
inline constexpr std::size_t kRememberedTexts = 8;
inline constexpr std::size_t kRememberedDays = 16;
// How long a request that passed its whole wall-clock limit fails the reads of its text at once.
inline constexpr std::chrono::minutes kWallFailureKept{5};

// The text of one download, with the hash its failures are remembered by.
struct FeedText {
  explicit FeedText(std::string body);
  const std::string text;
  const std::uint64_t hash;
};

class FeedReader {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `program`: the reader to start; `walls`: its wall-clock limits, and `clock` the time a wall
  // failure is remembered by (test seams).
  explicit FeedReader(std::filesystem::path program, ReaderWalls walls = {},
                      Clock clock = [] { return std::chrono::steady_clock::now(); });

  // The events of `date` in the text (as ics::map_events gives them).
  Result<std::vector<CalendarEvent>> events(const std::shared_ptr<const FeedText>& text, Date date);
  // The text's calendar name (as ics::calendar_name); none also when the reader fails.
  std::optional<std::string> name(const std::shared_ptr<const FeedText>& text);

 private:
  struct Idle {
    std::shared_ptr<const FeedText> text;
    ReaderProcess process;
    std::uint64_t id = 0;  // the reader's, as IdleSlot counts them
  };
  // The idle reader, shared with the callbacks of the readers that end (on the keeper's thread).
  struct IdleSlot {
    std::mutex mu;
    std::optional<Idle> idle;  // guarded by mu
    std::uint64_t started = 0;  // guarded by mu
  };
  struct Remembered {
    std::uint64_t hash = 0;
    std::set<std::size_t> left_out{}, unread{}, zones{};  // as wire::Request has them
    std::optional<Error> failure{};
    std::deque<std::pair<Date, Error>> days{};  // the feed's own failures, by day; the newest last
    std::optional<Error> wall{};                // a whole request past its wall clock, until `wall_until`
    std::chrono::steady_clock::time_point wall_until{};
  };

  // The idle reader of this text (with its id), or a new one.
  Result<std::pair<ReaderProcess, std::uint64_t>> reader_for(const std::shared_ptr<const FeedText>& text);
  // Keeps a reader that answered for the next request, unless one of this text is kept already.
  void keep(const std::shared_ptr<const FeedText>& text, ReaderProcess process, std::uint64_t id);
  Remembered remembered(std::uint64_t hash);
  // Remembers what the text did: the request's lists of what to leave out, or a failure.
  void remember(std::uint64_t hash, const wire::Request& request, std::optional<Error> failure);
  // Remembers a failure of the feed itself for a day, or a request past its wall clock.
  void remember_day(std::uint64_t hash, Date date, const Error& failure);
  void remember_wall(std::uint64_t hash, const Error& failure);
  // One request, retried without each event that a reader died on.
  std::expected<wire::Answer, Error> ask(const std::shared_ptr<const FeedText>& text, wire::Request request);

  std::filesystem::path program_;
  ReaderWalls walls_;
  Clock clock_;
  std::shared_ptr<IdleSlot> slot_ = std::make_shared<IdleSlot>();
  std::mutex memory_mu_;
  std::deque<Remembered> memory_;  // guarded by memory_mu_; the newest last
};

}  // namespace nimbrel::calendar::ics
