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

FeedReader::FeedReader(std::filesystem::path program, ReaderWalls walls)
    : program_(std::move(program)), walls_(walls) {}

Result<ReaderProcess> FeedReader::reader_for(const std::shared_ptr<const FeedText>& text) {
  std::optional<ReaderProcess> other;  // an idle reader of another text, ended outside the lock
  {
    std::unique_lock lock(idle_mu_);
    if (idle_ && idle_->text == text) {
      ReaderProcess process = std::move(idle_->process);
      idle_.reset();
      lock.unlock();
      if (process.alive()) return process;
    } else if (idle_) {
      other.emplace(std::move(idle_->process));
      idle_.reset();
    }
  }
  other.reset();
  return ReaderProcess::start(program_, walls_);
}

void FeedReader::keep(const std::shared_ptr<const FeedText>& text, ReaderProcess process) {
  std::optional<ReaderProcess> dropped;
  {
    std::lock_guard lock(idle_mu_);
    if (idle_ && idle_->text == text) {
      dropped.emplace(std::move(process));
    } else {
      if (idle_) dropped.emplace(std::move(idle_->process));
      idle_.reset();
      idle_.emplace(Idle{text, std::move(process)});
    }
  }
}

FeedReader::Remembered FeedReader::remembered(std::uint64_t hash) {
  std::lock_guard lock(memory_mu_);
  auto it = std::ranges::find(memory_, hash, &Remembered::hash);
  return it == memory_.end() ? Remembered{hash, {}, {}, {}, std::nullopt} : *it;
}

void FeedReader::remember(std::uint64_t hash, const wire::Request& request, std::optional<Error> failure) {
  std::lock_guard lock(memory_mu_);
  auto it = std::ranges::find(memory_, hash, &Remembered::hash);
  if (it == memory_.end()) {
    if (memory_.size() == kRememberedTexts) memory_.pop_front();
    memory_.push_back(Remembered{hash, {}, {}, {}, std::nullopt});
    it = memory_.end() - 1;
  }
  it->left_out.insert(request.skip.begin(), request.skip.end());
  it->unread.insert(request.unread.begin(), request.unread.end());
  it->zones.insert(request.zones.begin(), request.zones.end());
  if (failure) it->failure = std::move(failure);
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
    request.skip = std::move(known.left_out);
    request.unread = std::move(known.unread);
    request.zones = std::move(known.zones);
  }
  for (int retry = 0;; ++retry) {
    auto process = reader_for(text);
    if (!process) return std::unexpected(process.error().context("read ICS feed"));
    auto answer = process->ask(request, text->text);
    if (answer) {
      keep(text, std::move(*process));
      return std::move(*answer);
    }
    const ReaderFailure& failure = answer.error();
    if (!process->error_output().empty())
      ics_feed_reader_logger()->debug("the feed reader's error output: {}", process->error_output());
    const PartList list = failure.on && day ? list_for(request, *failure.on) : nullptr;
    if (!list) {
      // Nothing to blame but the text (or the machine): every read of it fails alike, unless
      // the machine did it.
      if (day && !failure.again) remember(text->hash, {}, read_failure(failure.what));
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
  auto answer = ask(text, wire::Request{.kind = wire::Request::Kind::Day, .date = date});
  if (!answer) return fail(std::move(answer.error()));
  for (const auto& warning : answer->warnings) ics_feed_reader_logger()->warn("{}", warning);
  if (answer->kind == wire::AnswerKind::Failure) return fail(error_of_chain(answer->failure));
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
