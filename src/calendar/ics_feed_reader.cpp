#include "calendar/ics_feed_reader.hpp"

#include <algorithm>
#include <functional>
#include <utility>

#include "core/log.hpp"

namespace nimbrel::calendar::ics {

namespace {

std::shared_ptr<spdlog::logger> ics_feed_reader_logger() { return log::get("nimbrel::calendar::ics"); }

// The error a reader answered with (its chain, outermost first).
Error error_of_chain(const std::vector<std::string>& chain) {
  Error e = Error::msg(chain.back());
  for (auto it = chain.rbegin() + 1; it != chain.rend(); ++it) e = std::move(e).context(*it);
  return e;
}

Error read_failure(const std::string& what) { return Error::msg(what).context("read ICS feed"); }

}  // namespace

FeedText::FeedText(std::string body) : text(std::move(body)), hash(std::hash<std::string>{}(text)) {}

FeedReader::FeedReader(std::filesystem::path program, ReaderWalls walls, Clock clock)
    : program_(std::move(program)), walls_(walls), clock_(std::move(clock)) {}

Result<std::pair<ReaderProcess, std::uint64_t>> FeedReader::reader_for(const std::shared_ptr<const FeedText>& text) {
  std::optional<ReaderProcess> other;  // an idle reader of another text, ended outside the lock
  std::uint64_t id = 0;
  {
    std::unique_lock lock(slot_->mu);
    if (slot_->idle && slot_->idle->text == text) {
      ReaderProcess process = std::move(slot_->idle->process);
      id = slot_->idle->id;
      slot_->idle.reset();
      lock.unlock();
      if (process.alive()) return std::pair{std::move(process), id};
      lock.lock();
    } else if (slot_->idle) {
      other.emplace(std::move(slot_->idle->process));
      slot_->idle.reset();
    }
    id = ++slot_->started;
  }
  other.reset();
  // A reader that ends while it sits idle is let go at once (the keeper reaped it already).
  auto on_end = [slot = std::weak_ptr<IdleSlot>(slot_), id] {
    const auto held = slot.lock();
    if (!held) return;
    std::optional<ReaderProcess> ended;
    {
      std::lock_guard lock(held->mu);
      if (held->idle && held->idle->id == id) {
        ended.emplace(std::move(held->idle->process));
        held->idle.reset();
      }
    }
  };
  auto process = NIMBREL_TRY(ReaderProcess::start(program_, walls_, std::move(on_end)));
  return std::pair{std::move(process), id};
}

void FeedReader::keep(const std::shared_ptr<const FeedText>& text, ReaderProcess process, std::uint64_t id) {
  std::optional<ReaderProcess> dropped;
  {
    std::lock_guard lock(slot_->mu);
    if (slot_->idle && slot_->idle->text == text) {
      dropped.emplace(std::move(process));
    } else {
      if (slot_->idle) dropped.emplace(std::move(slot_->idle->process));
      slot_->idle.reset();
      slot_->idle.emplace(Idle{text, std::move(process), id});
    }
  }
  // One that ended before it was kept is let go now (its end was told before it sat here).
  std::optional<ReaderProcess> ended;
  {
    std::lock_guard lock(slot_->mu);
    if (slot_->idle && slot_->idle->id == id && !slot_->idle->process.alive()) {
      ended.emplace(std::move(slot_->idle->process));
      slot_->idle.reset();
    }
  }
}

FeedReader::Remembered FeedReader::remembered(std::uint64_t hash) {
  std::lock_guard lock(memory_mu_);
  auto it = std::ranges::find(memory_, hash, &Remembered::hash);
  return it == memory_.end() ? Remembered{.hash = hash} : *it;
}

namespace {

// The entry of a text, made (the oldest text forgotten) when there is none.
template <typename Memory>
auto& entry_of(Memory& memory, std::uint64_t hash) {
  auto it = std::ranges::find(memory, hash, &Memory::value_type::hash);
  if (it == memory.end()) {
    if (memory.size() == kRememberedTexts) memory.pop_front();
    memory.push_back({.hash = hash});
    it = memory.end() - 1;
  }
  return *it;
}

}  // namespace

void FeedReader::remember(std::uint64_t hash, const wire::Request& request, std::optional<Error> failure) {
  std::lock_guard lock(memory_mu_);
  auto& it = entry_of(memory_, hash);
  it.left_out.insert(request.skip.begin(), request.skip.end());
  it.unread.insert(request.unread.begin(), request.unread.end());
  it.zones.insert(request.zones.begin(), request.zones.end());
  if (failure) it.failure = std::move(failure);
}

void FeedReader::remember_day(std::uint64_t hash, Date date, const Error& failure) {
  std::lock_guard lock(memory_mu_);
  auto& days = entry_of(memory_, hash).days;
  std::erase_if(days, [&](const auto& day) { return day.first == date; });
  if (days.size() == kRememberedDays) days.pop_front();
  days.emplace_back(date, failure);
}

void FeedReader::remember_wall(std::uint64_t hash, const Error& failure) {
  std::lock_guard lock(memory_mu_);
  auto& it = entry_of(memory_, hash);
  it.wall = failure;
  it.wall_until = clock_() + kWallFailureKept;
}

namespace {

// One of a request's lists of parts to leave out.
using PartList = std::set<std::size_t> wire::Request::*;

// The list of a request a part of the feed a reader failed on goes to: an event's, a zone's, or
// for an override left out already (its master still reads its RECURRENCE-ID, and failed there
// again) the overrides not read at all; none when it is in that list already (the request cannot
// leave out more of it).
PartList list_for(const wire::Request& request, const wire::SeenNote& on) {
  PartList list = &wire::Request::skip;
  if (on.kind == wire::NoteKind::Zone)
    list = &wire::Request::zones;
  else if (on.kind == wire::NoteKind::Override && request.skip.contains(on.place))
    list = &wire::Request::unread;
  return (request.*list).contains(on.place) ? nullptr : list;
}

}  // namespace

std::expected<wire::Answer, Error> FeedReader::ask(const std::shared_ptr<const FeedText>& text,
                                                   wire::Request request) {
  const bool day = request.kind == wire::Request::Kind::Day;
  if (day) {
    auto known = remembered(text->hash);
    if (known.failure) return std::unexpected(*known.failure);
    if (known.wall && clock_() < known.wall_until) return std::unexpected(*known.wall);
    request.skip = std::move(known.left_out);
    request.unread = std::move(known.unread);
    request.zones = std::move(known.zones);
  }
  for (int retry = 0;; ++retry) {
    auto started = reader_for(text);
    if (!started) return std::unexpected(started.error().context("read ICS feed"));
    auto& [reader, id] = *started;
    auto* process = &reader;
    auto answer = process->ask(request, text->text);
    if (answer) {
      keep(text, std::move(reader), id);
      return std::move(*answer);
    }
    const ReaderFailure& failure = answer.error();
    if (!process->error_output().empty())
      ics_feed_reader_logger()->debug("the feed reader's error output: {}", process->error_output());
    if (failure.from_outside) {
      // A kill or a request to end from outside, wherever the reader was (parsing, a zone, an
      // event, between requests): no part of the text did it. The same request again, whole, in a
      // new reader; nothing is remembered.
      if (retry == kRetries) return std::unexpected(read_failure(failure.what));
      ics_feed_reader_logger()->warn("ICS feed: {}; reading it again", failure.what);
      continue;
    }
    const PartList list = failure.on && day ? list_for(request, *failure.on) : nullptr;
    if (!list) {
      // Nothing to blame but the text (or the machine): every read of it fails alike, unless
      // the machine did it (a wall clock passed).
      if (day && !failure.again) remember(text->hash, {}, read_failure(failure.what));
      // The whole request past its wall clock: the machine is slow now; the next reads of the text
      // would wait as long (a pass asks seven days), so they fail at once for a while.
      if (day && failure.past_request_wall) remember_wall(text->hash, read_failure(failure.what));
      return std::unexpected(read_failure(failure.what));
    }
    if (failure.on->kind == wire::NoteKind::Zone)
      ics_feed_reader_logger()->warn("ICS time zone {} could not be read: {}", failure.on->uid, failure.what);
    else
      ics_feed_reader_logger()->warn("ICS event {} could not be read: {}", failure.on->uid, failure.what);
    if (!failure.again) {
      // The text will do it again: every later read of it leaves that part out.
      wire::Request learnt;
      (learnt.*list).insert(failure.on->place);
      remember(text->hash, learnt, std::nullopt);
    }
    (request.*list).insert(failure.on->place);
    if (retry == kRetries) return std::unexpected(read_failure(failure.what));
  }
}

Result<std::vector<CalendarEvent>> FeedReader::events(const std::shared_ptr<const FeedText>& text, Date date) {
  {
    const auto known = remembered(text->hash);
    const auto day = std::ranges::find(known.days, date, &std::pair<Date, Error>::first);
    if (day != known.days.end()) return fail(day->second);
  }
  auto answer = ask(text, wire::Request{.kind = wire::Request::Kind::Day, .date = date});
  if (!answer) return fail(std::move(answer.error()));
  for (const auto& warning : answer->warnings) ics_feed_reader_logger()->warn("{}", warning);
  if (answer->kind == wire::AnswerKind::Failure) {
    // The feed's own failure for that day (it does not parse, its rules take more than the day's
    // steps): the same text gives it again for that day.
    Error failure = error_of_chain(answer->failure);
    remember_day(text->hash, date, failure);
    return fail(std::move(failure));
  }
  if (answer->kind != wire::AnswerKind::Events) return fail(read_failure("the reader's answer could not be read"));
  return std::move(answer->events);
}

std::optional<std::string> FeedReader::name(const std::shared_ptr<const FeedText>& text) {
  auto answer = ask(text, wire::Request{.kind = wire::Request::Kind::Name});
  if (!answer) {
    ics_feed_reader_logger()->warn("ICS feed: the calendar's name could not be read: {}", answer.error().describe());
    return std::nullopt;
  }
  for (const auto& warning : answer->warnings) ics_feed_reader_logger()->warn("{}", warning);
  return answer->kind == wire::AnswerKind::Name ? answer->name : std::nullopt;
}

}  // namespace nimbrel::calendar::ics
