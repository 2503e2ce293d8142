// The calendar engine with fake sources: the today memo, fallbacks of failing sources, other
// days and their cache, the cached events of the event skip, the next start, a slow source,
// and saving or discarding a pending meeting.
#include <gtest/gtest.h>

#include <future>

#include "tests/support/calendar_fixture.hpp"

namespace {

using namespace calendar_test;
using namespace std::chrono_literals;

// Every test passes the time into the engine call instead of sleeping, so the offsets from the
// fixed 09:00 decide whether a list counts as fresh, whether a meeting is running and which lines
// of speech are already in the past. The two sources, the engine, the store and the folder come
// from the base fixture, and the sources count their calls, which is how a test tells a fetch from
// an answer out of memory.
class EngineTest : public CalendarTest {
 protected:
  Date today = day("2025-03-10");
  Date tomorrow = day("2025-03-11");
  LocalTime now = lt("2025-03-10T09:00:00+01:00");

  // The offset counts from the fixed 09:00, not from the previous step: later(91s) is 60 seconds
  // after later(31s).
  LocalTime later(std::chrono::seconds s) const { return LocalTime::from_utc(now.utc + s); }
  static std::vector<std::string> ids(const std::vector<CalendarEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.id);
    return out;
  }
  std::vector<std::string> cached_ids(Date date) {
    cache::DiskCache cache(app_dir);
    auto d = cache.load_day(date);
    return d ? ids(d->events) : std::vector<std::string>{"<none>"};
  }
};

TEST_F(EngineTest, TodayIsFetchedOnceAMinuteUnlessInvalidated) {
  google->set_events(today, {meeting("g1", "2025-03-10T10:00:00+01:00", "2025-03-10T11:00:00+01:00")});
  EXPECT_EQ(ids(engine->events_today(both, now)), std::vector<std::string>{"g1"});
  EXPECT_EQ(ids(engine->events_today(both, later(30s))), std::vector<std::string>{"g1"});
  EXPECT_EQ(google->calls(), 1);
  engine->invalidate();
  engine->events_today(both, later(31s));
  EXPECT_EQ(google->calls(), 2);
  // Exactly 60 seconds after the fetch at 31 s: an age of 60 seconds is already too old, so this
  // calls the source a third time.
  engine->events_today(both, later(91s));
  EXPECT_EQ(google->calls(), 3);
  EXPECT_EQ(cached_ids(today), std::vector<std::string>{"g1"});
}

TEST_F(EngineTest, AFailingSourceKeepsItsLastGoodEventsAfterTheFreshOnes) {
  google->set_events(today, {meeting("g1", "2025-03-10T12:00:00+01:00", "2025-03-10T13:00:00+01:00")});
  ics->set_events(today, {meeting("i1", "2025-03-10T10:00:00+01:00", "2025-03-10T11:00:00+01:00")});
  engine->events_today(both, now);
  ics->fail_with("feed down");
  google->set_events(today, {meeting("g2", "2025-03-10T14:00:00+01:00", "2025-03-10T15:00:00+01:00")});
  nimbrel::testing::CapturedLog log("nimbrel::calendar");
  // g2 at 14:00 stands before i1 at 10:00: today's list puts the fresh events first and appends
  // the kept ones, without sorting by start. g1 is gone because Google answered, and its new
  // answer replaces the old one.
  EXPECT_EQ(ids(engine->events_today(both, later(61s))), (std::vector<std::string>{"g2", "i1"}));
  EXPECT_NE(log.text().find("calendar fetch failed for ics: feed down"), std::string::npos);
  EXPECT_EQ(cached_ids(today), (std::vector<std::string>{"g2", "i1"}));

  // After a restart (no memo) the cache gives the fallback.
  auto fresh = engine::Engine::with_disk_cache(app_dir);
  // The new engine starts without sources. Google still answers with g2 and ics still fails, so i1
  // can only come from the day stored on disk.
  fresh->set_provider(google);
  fresh->set_provider(ics);
  EXPECT_EQ(ids(fresh->events_today(both, later(120s))), (std::vector<std::string>{"g2", "i1"}));
}

TEST_F(EngineTest, AllSourcesFailingTodayServeTheMemoWithoutWritingTheCache) {
  google->set_events(today, {meeting("g1", "2025-03-10T12:00:00+01:00", "2025-03-10T13:00:00+01:00")});
  engine->events_today(both, now);
  // Taken after the good fetch and compared as a whole file, so even a rewrite with the same
  // events but another fetch time would show.
  const auto before = nimbrel::testing::read_file(app_dir / "calendar-cache.json");
  google->fail_with("offline");
  ics->fail_with("offline");
  EXPECT_EQ(ids(engine->events_today(both, later(61s))), std::vector<std::string>{"g1"});
  EXPECT_EQ(nimbrel::testing::read_file(app_dir / "calendar-cache.json"), before);
  // The memo's age restarted: the next 60 seconds call no source.
  const int calls = google->calls();
  // 100 s is 39 seconds after the failed try at 61 s but 100 seconds after the last good fetch.
  // Were the age still counted from the good fetch, this would call the sources again.
  engine->events_today(both, later(100s));
  EXPECT_EQ(google->calls(), calls);
}

TEST_F(EngineTest, NoSourceInstalled) {
  engine::Engine bare;
  EXPECT_TRUE(bare.events_today(both, now).empty());
  EXPECT_FALSE(bare.prefetch_week(both, now));
  // With no source to ask, nothing has failed: the result is a successful empty list, not the
  // error given when the installed sources all fail.
  EXPECT_EQ(bare.events_snapshot(both, tomorrow, now), std::vector<CalendarEvent>{});
  EXPECT_EQ(bare.cached_events(both, today, now), std::vector<CalendarEvent>{});  // the memo of an empty fetch
  EXPECT_EQ(engine->events_snapshot({ProviderKind::Apple}, tomorrow, now), std::vector<CalendarEvent>{});
  EXPECT_EQ(cached_ids(tomorrow), std::vector<std::string>{});
}

TEST_F(EngineTest, OtherDaysSortedCachedAndServedFromTheCacheWhenAllFail) {
  google->set_events(tomorrow, {meeting("g", "2025-03-11T12:00:00+01:00", "2025-03-11T13:00:00+01:00")});
  ics->set_events(tomorrow, {meeting("i", "2025-03-11T09:00:00+01:00", "2025-03-11T10:00:00+01:00")});
  // Another day is sorted by start across the sources: i at 09:00 comes before g at 12:00.
  EXPECT_EQ(ids(engine->events_for_day(both, tomorrow, now).value()), (std::vector<std::string>{"i", "g"}));
  google->fail_with("offline");
  ics->fail_with("offline");
  EXPECT_EQ(ids(engine->events_snapshot(both, tomorrow, now).value()), (std::vector<std::string>{"i", "g"}));
  // 12 March was never fetched, so there is no cached day to fall back on and the failure reaches
  // the caller.
  EXPECT_EQ(engine->events_snapshot(both, day("2025-03-12"), now).error().message(),
            "all calendar providers failed for 2025-03-12");
}

TEST_F(EngineTest, ASnapshotKeepsTheCachedEventsOfAKindThatFailed) {
  google->set_events(tomorrow, {meeting("g", "2025-03-11T12:00:00+01:00", "2025-03-11T13:00:00+01:00")});
  ics->set_events(tomorrow, {meeting("i", "2025-03-11T09:00:00+01:00", "2025-03-11T10:00:00+01:00")});
  ASSERT_TRUE(engine->events_snapshot(both, tomorrow, now));
  ics->fail_with("feed down");
  google->set_events(tomorrow, {meeting("g2", "2025-03-11T08:00:00+01:00", "2025-03-11T08:30:00+01:00")});
  // The fallback works per kind: Google answered, so g2 replaces g, while the failed ics keeps i
  // from the cached day.
  EXPECT_EQ(ids(engine->events_snapshot(both, tomorrow, later(60s)).value()), (std::vector<std::string>{"g2", "i"}));
  EXPECT_EQ(cached_ids(tomorrow), (std::vector<std::string>{"g2", "i"}));
}

// What a source gives is valid UTF-8 from the engine on: the lists (those the page is answered
// with among them), the memo and the cache hold U+FFFD for each broken sequence.
TEST_F(EngineTest, TextsThatAreNotUtf8AreMadeValidAsTheyArrive) {
  // Today and another day are both tried, because today also goes through the memo.
  for (Date date : {today, tomorrow}) {
    SCOPED_TRACE(format_day(date));
    // \xe9 is an é in Latin-1, but in UTF-8 it opens a sequence that the next character does not
    // continue. \xf0\x9f is a four-byte sequence cut off after two bytes, and it becomes one
    // U+FFFD, not two.
    google->set_events(date, {meeting("m\xe9", format_day(date) + "T10:00:00+01:00", format_day(date) + "T11:00:00+01:00",
                                      "Caf\xe9 meeting \xf0\x9f")});
    auto events = engine->events_for_day(both, date, now);
    ASSERT_TRUE(events) << events.error().describe();
    ASSERT_EQ(events->size(), 1u);
    EXPECT_EQ((*events)[0].id, "m\uFFFD");
    EXPECT_EQ((*events)[0].title, "Caf\uFFFD meeting \uFFFD");
    EXPECT_EQ(cached_ids(date), std::vector<std::string>{"m\uFFFD"});
    EXPECT_EQ(engine->cached_events(both, date, now), events);
  }
}

TEST_F(EngineTest, PrefetchFetchesSevenDaysAndReportsAFailedDay) {
  EXPECT_TRUE(engine->prefetch_week(both, now));
  EXPECT_EQ(google->calls(), 7);
  // 16 March is the last of the seven days, today included. It is cached as an empty day, which
  // differs from the nullopt that 17 March gives below.
  EXPECT_EQ(engine->cached_events(both, day("2025-03-16"), now), std::vector<CalendarEvent>{});
  google->fail_with("offline");
  ics->fail_with("offline");
  nimbrel::testing::CapturedLog log("nimbrel::calendar");
  EXPECT_TRUE(engine->cached_events(both, day("2025-03-17"), now) == std::nullopt);
  // Without this the failing sources would be covered by the days cached above. With 11 March gone
  // from the cache, that day has nothing to fall back on, and one such day is enough to make the
  // whole prefetch return false.
  engine->prune_disk_cache(day("2025-03-20"));  // drops 03-10 to 03-12
  EXPECT_FALSE(engine->prefetch_week(both, later(3600s)));
  EXPECT_NE(log.text().find("calendar prefetch failed for 2025-03-11: all calendar providers failed for 2025-03-11"),
            std::string::npos);
}

TEST_F(EngineTest, CachedEventsNeverCallASource) {
  google->set_events(today, {meeting("g", "2025-03-10T12:00:00+01:00", "2025-03-10T13:00:00+01:00"),
                             meeting("g0", "2025-03-10T07:00:00+01:00", "2025-03-10T08:00:00+01:00")});
  ics->set_events(today, {meeting("i", "2025-03-10T10:00:00+01:00", "2025-03-10T11:00:00+01:00")});
  EXPECT_EQ(engine->cached_events(both, today, now), std::nullopt);  // nothing fetched yet
  engine->events_today(both, now);
  const int calls = google->calls();
  // An hour later the memo is far past its 60 seconds but is still used, since this call never
  // refreshes. The events come sorted by start, although Google gave 12:00 before 07:00.
  EXPECT_EQ(ids(engine->cached_events(both, today, later(3600s)).value()), (std::vector<std::string>{"g0", "i", "g"}));
  EXPECT_EQ(ids(engine->cached_events({ProviderKind::Ics}, today, now).value()), std::vector<std::string>{"i"});
  EXPECT_EQ(google->calls(), calls);
  // Just after midnight, before any fetch of the new day: the cache, not yesterday's memo.
  auto after_midnight = lt("2025-03-11T00:00:05+01:00");
  EXPECT_EQ(engine->cached_events(both, tomorrow, after_midnight), std::nullopt);
  // Written through a separate cache object, so the next check also shows that the engine sees a
  // day stored on disk after its earlier miss.
  ASSERT_TRUE(cache::DiskCache(app_dir).store_day(
      tomorrow, {now, {meeting("c", "2025-03-11T10:00:00+01:00", "2025-03-11T11:00:00+01:00")}}, today));
  EXPECT_EQ(ids(engine->cached_events(both, tomorrow, after_midnight).value()), std::vector<std::string>{"c"});
}

TEST_F(EngineTest, NextEventStartConsidersOnlyLaterMeetings) {
  // Starts exactly at now, so it checks that a start has to be strictly later to count.
  auto at_now = meeting("now", "2025-03-10T09:00:00+01:00", "2025-03-10T09:30:00+01:00");
  // This event and the three after it start at 09:10, ahead of the expected 09:20. If one of them
  // were not skipped, it would win and the test would fail.
  auto all_day = meeting("allday", "2025-03-10T09:10:00+01:00", "2025-03-10T09:30:00+01:00");
  all_day.all_day = true;
  auto declined = meeting("declined", "2025-03-10T09:10:00+01:00", "2025-03-10T09:30:00+01:00");
  declined.declined = true;
  auto cancelled = meeting("cancelled", "2025-03-10T09:10:00+01:00", "2025-03-10T09:30:00+01:00");
  cancelled.cancelled = true;
  auto hold = meeting("hold", "2025-03-10T09:10:00+01:00", "2025-03-10T09:30:00+01:00");
  hold.evidence = MeetingEvidence::Hold;
  EXPECT_EQ(engine->next_event_start(now), std::nullopt);
  // "late" is listed before "next", so taking the first suitable event instead of the earliest
  // would give 11:00.
  google->set_events(today, {at_now, all_day, declined, cancelled, hold,
                             meeting("late", "2025-03-10T11:00:00+01:00", "2025-03-10T12:00:00+01:00"),
                             meeting("next", "2025-03-10T09:20:00+01:00", "2025-03-10T09:40:00+01:00")});
  engine->events_today(both, now);
  EXPECT_EQ(engine->next_event_start(now), lt("2025-03-10T09:20:00+01:00"));
}

TEST_F(EngineTest, ASlowSourceHoldsNoLockOfTheEngine) {
  google->set_events(today, {meeting("g", "2025-03-10T12:00:00+01:00", "2025-03-10T13:00:00+01:00")});
  engine->events_today(both, now);
  // The gate must be closed before the fetch starts. Until it is opened again, use EXPECT and not
  // ASSERT: an early return would destroy the future, whose destructor waits for a fetch that is
  // still blocked.
  google->close_gate();
  auto fetch = std::async(std::launch::async, [&] { return engine->events_today(both, later(120s)); });
  // Waits until the fetch is really inside the source; otherwise the checks below could run before
  // it had started and prove nothing.
  google->wait_for_waiting_call();
  // While the source blocks, the event skip, the wake-up, the pending list and the account list
  // still answer.
  EXPECT_EQ(ids(engine->cached_events(both, today, later(121s)).value()), std::vector<std::string>{"g"});
  EXPECT_EQ(engine->next_event_start(later(121s)), lt("2025-03-10T12:00:00+01:00"));
  EXPECT_TRUE(engine->pending().empty());
  EXPECT_TRUE(engine->has_provider(ProviderKind::Google));
  // Removing a source also works in the middle of a fetch, and the fetch under way still returns
  // its events.
  engine->remove_provider(ProviderKind::Ics);
  // Has to come before fetch.get(), which would otherwise wait for the blocked source.
  google->open_gate();
  EXPECT_EQ(ids(fetch.get()), std::vector<std::string>{"g"});
}

TEST_F(EngineTest, SavePendingNowAndDiscard) {
  google->set_events(today, {meeting("m", "2025-03-10T09:00:00+01:00", "2025-03-10T10:00:00+01:00", "Planning")});
  // Not tracked: nothing happens.
  EXPECT_EQ(engine->save_pending_now(*store, "google:m", now).value(), std::nullopt);

  // At 09:01 the meeting is running, so the tick starts to track it under its source and id,
  // "google:m".
  ASSERT_TRUE(engine->tick(*store, both, later(60s)));
  EXPECT_EQ(engine->pending().size(), 1u);
  // Tracked but no line yet: discarded, and never offered again.
  EXPECT_EQ(engine->save_pending_now(*store, "google:m", later(120s)).value(), std::nullopt);
  EXPECT_TRUE(engine->pending().empty());
  // Now there is a line within the meeting, so the next tick at 09:04 would have a reason to offer
  // it again; the list stays empty because of the discard.
  say("2025-03-10T09:03:00+01:00");
  ASSERT_TRUE(engine->tick(*store, both, later(240s)));
  EXPECT_TRUE(engine->pending().empty());
}

TEST_F(EngineTest, SavePendingNowSavesTheLinesSoFar) {
  google->set_events(today, {meeting("m", "2025-03-10T09:00:00+01:00", "2025-03-10T10:00:00+01:00", "Planning")});
  say("2025-03-10T08:59:00+01:00");
  say("2025-03-10T09:01:00+01:00");
  say("2025-03-10T09:04:00+01:00");
  say("2025-03-10T09:30:00+01:00");  // after the save's now
  ASSERT_TRUE(engine->tick(*store, both, later(120s)));
  ASSERT_EQ(engine->pending().size(), 1u);
  // The start is the first line spoken within the meeting, 09:01: neither the scheduled 09:00 nor
  // the line at 08:59, before the meeting.
  EXPECT_EQ(engine->pending()[0].ts_start, lt("2025-03-10T09:01:00+01:00"));
  auto span = engine->save_pending_now(*store, "google:m", later(300s)).value();
  ASSERT_TRUE(span);
  EXPECT_EQ(span->ts_start, lt("2025-03-10T09:01:00+01:00"));
  EXPECT_EQ(span->title, "Planning");
  EXPECT_EQ(span->source, SpanSource::Calendar);
  EXPECT_EQ(span->event_id, "google:m");
  EXPECT_TRUE(engine->pending().empty());
  // At 09:06:40 the meeting is still running, but it has its span already: the tick neither tracks
  // it again nor saves a second one.
  auto outcome = engine->tick(*store, both, later(400s));
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->spans_changed);
  EXPECT_EQ(store->list_spans()->size(), 1u);
}

TEST_F(EngineTest, ATickWhoseStoreListingFailsLeavesThePendingList) {
  google->set_events(today, {meeting("m", "2025-03-10T09:00:00+01:00", "2025-03-10T10:00:00+01:00")});
  ASSERT_TRUE(engine->tick(*store, both, later(60s)));
  ASSERT_EQ(engine->pending().size(), 1u);
  // The folder has to go first, so that a plain file can take its path and make the listing fail.
  std::filesystem::remove_all(dir);
  nimbrel::testing::write_file(dir, "a file where the folder should be");
  auto outcome = engine->tick(*store, both, later(120s));
  EXPECT_FALSE(outcome);
  // The failed tick returns an error and keeps the meeting pending, so a passing store failure
  // does not lose it.
  EXPECT_EQ(engine->pending().size(), 1u);
}

}  // namespace
