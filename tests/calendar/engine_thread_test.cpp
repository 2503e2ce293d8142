// The engine thread's passes on a fake clock: pruning, the background fetch schedule, ticks
// while automatic spans are on, the page's notices and the wake-up; and the thread itself.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "calendar/engine_thread.hpp"
#include "tests/support/calendar_fixture.hpp"

namespace {

using namespace calendar_test;
using namespace std::chrono_literals;
using engine::EngineLoop;
using sync::PendingSpan;

std::size_t count_lines(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class EngineThreadTest : public CalendarTest {
 protected:
  std::optional<std::vector<ProviderKind>> auto_kinds;  // automatic spans off
  std::vector<std::string> notices;

  EngineLoop loop{engine, store,
                  engine::ThreadCallbacks{
                      .enabled_kinds = [this] { return both; },
                      .auto_kinds = [this] { return auto_kinds; },
                      .spans_changed = [this] { notices.push_back("spans:changed"); },
                      .pending_changed =
                          [this](const std::vector<PendingSpan>& p) {
                            notices.push_back("calendar:pending " + sync::to_json(p).dump());
                          },
                  }};
};

TEST_F(EngineThreadTest, FetchesTheWeekOnScheduleAndTicksOnlyWithAutomaticSpans) {
  // A day outside the keep window goes with the first pass's prune.
  ASSERT_TRUE(cache::DiskCache(app_dir).store_day(day("2025-03-01"), {lt("2025-03-01T08:00:00Z"), {}}, day("2025-03-01")));
  google->set_events(day("2025-03-10"), {meeting("m", "2025-03-10T10:00:00+01:00", "2025-03-10T11:00:00+01:00")});
  loop.pass(lt("2025-03-10T10:00:30+01:00"));
  EXPECT_EQ(google->calls(), 7);
  EXPECT_FALSE(cache::DiskCache(app_dir).load_file().contains(day("2025-03-01")));
  EXPECT_TRUE(notices.empty());  // automatic spans off: no tick
  EXPECT_TRUE(engine->pending().empty());

  // On: every pass ticks; the week is fetched again only an hour after a good fetch.
  auto_kinds = both;
  loop.pass(lt("2025-03-10T10:01:00+01:00"));
  EXPECT_EQ(notices, (std::vector<std::string>{
                         R"(calendar:pending [{"event_id":"google:m","title":"Sync","ts_start":"2025-03-10T10:00:00+01:00","scheduled_end":"2025-03-10T11:00:00+01:00"}])"}));
  EXPECT_EQ(google->calls(), 7);
  loop.pass(lt("2025-03-10T11:00:29+01:00"));
  EXPECT_EQ(google->calls(), 8);  // the tick's own refetch of today
  loop.pass(lt("2025-03-10T11:00:31+01:00"));
  EXPECT_EQ(google->calls(), 14);  // six days ahead; today's memo is fresh

  // After a failed fetch (a day neither a source nor the cache has) the next comes a minute
  // later.
  google->fail_with("offline");
  ics->fail_with("offline");
  std::filesystem::remove(app_dir / "calendar-cache.json");
  loop.pass(lt("2025-03-10T12:00:31+01:00"));
  const int calls = google->calls();
  loop.pass(lt("2025-03-10T12:01:00+01:00"));
  EXPECT_EQ(google->calls(), calls);
  loop.pass(lt("2025-03-10T12:01:31+01:00"));
  EXPECT_EQ(google->calls(), calls + 7);

  // A new local day always fetches.
  google->fail_with(std::nullopt);
  ics->fail_with(std::nullopt);
  loop.pass(lt("2025-03-10T23:59:50+01:00"));
  const int before_midnight = google->calls();
  loop.pass(lt("2025-03-11T00:00:05+01:00"));
  EXPECT_EQ(google->calls(), before_midnight + 7);
}

TEST_F(EngineThreadTest, ASavedSpanIsAnnouncedBeforeThePendingList) {
  auto_kinds = both;
  google->set_events(day("2025-03-10"), {meeting("m", "2025-03-10T10:00:00+01:00", "2025-03-10T10:30:00+01:00")});
  say("2025-03-10T10:01:00+01:00");
  loop.pass(lt("2025-03-10T10:02:00+01:00"));
  notices.clear();
  loop.pass(lt("2025-03-10T10:31:00+01:00"));
  EXPECT_EQ(notices, (std::vector<std::string>{"spans:changed", "calendar:pending []"}));
}

// A title in Latin-1 in the coming week, a source that throws, a step that throws: the pass goes
// on. A source that throws has failed, as one that reports an error (its cached events stay); a
// fetch that throws outside the sources counts as failed (the next comes a minute later).
TEST_F(EngineThreadTest, NothingASourceGivesOrThrowsEndsThePass) {
  google->set_events(day("2025-03-11"), {meeting("m\xe9", "2025-03-11T10:00:00+01:00", "2025-03-11T11:00:00+01:00",
                                                 "Caf\xe9 meeting")});
  ics->set_events(day("2025-03-11"), {meeting("i", "2025-03-11T12:00:00+01:00", "2025-03-11T13:00:00+01:00")});
  nimbrel::testing::CapturedLog log("nimbrel::calendar");
  auto_kinds = both;
  loop.pass(lt("2025-03-10T10:00:00+01:00"));
  auto tomorrow = cache::DiskCache(app_dir).load_day(day("2025-03-11"));
  ASSERT_TRUE(tomorrow);
  ASSERT_EQ(tomorrow->events.size(), 2u);
  EXPECT_EQ(tomorrow->events[0].id, "m\uFFFD");
  EXPECT_EQ(tomorrow->events[0].title, "Caf\uFFFD meeting");
  EXPECT_EQ(google->calls(), 7);

  google->throw_with("[json.exception.type_error.316] invalid UTF-8 byte");
  loop.pass(lt("2025-03-10T11:00:00+01:00"));
  EXPECT_EQ(google->calls(), 14);
  EXPECT_NE(log.text().find("calendar fetch failed for google: the calendar source failed: "
                            "[json.exception.type_error.316]"),
            std::string::npos)
      << log.text();
  tomorrow = cache::DiskCache(app_dir).load_day(day("2025-03-11"));
  ASSERT_TRUE(tomorrow);
  EXPECT_EQ(tomorrow->events.size(), 2u);  // the source that threw keeps its cached events

  // A step that throws outside any source: logged, and the fetch counts as failed.
  google->throw_with(std::nullopt);
  EngineLoop throwing{engine, store,
                      engine::ThreadCallbacks{
                          .enabled_kinds = []() -> std::vector<ProviderKind> { throw std::runtime_error("no state"); },
                          .auto_kinds = [] { return std::nullopt; },
                          .spans_changed = [] {},
                          .pending_changed = [](const std::vector<PendingSpan>&) {},
                      }};
  EXPECT_EQ(throwing.pass(lt("2025-03-10T12:00:00+01:00")), std::nullopt);
  EXPECT_NE(log.text().find("calendar pass: the fetch failed: no state"), std::string::npos) << log.text();
  throwing.pass(lt("2025-03-10T12:00:59+01:00"));
  EXPECT_EQ(count_lines(log.text(), "calendar pass: the fetch failed"), 1u);
  throwing.pass(lt("2025-03-10T12:01:00+01:00"));
  EXPECT_EQ(count_lines(log.text(), "calendar pass: the fetch failed"), 2u);
}

TEST_F(EngineThreadTest, NoTickWithoutAnEnabledKind) {
  auto_kinds = std::vector<ProviderKind>{};
  google->set_events(day("2025-03-10"), {meeting("m", "2025-03-10T10:00:00+01:00", "2025-03-10T10:30:00+01:00")});
  loop.pass(lt("2025-03-10T10:02:00+01:00"));
  EXPECT_TRUE(notices.empty());
}

TEST_F(EngineThreadTest, WakesJustAfterTheNextMeetingStarts) {
  const auto now = lt("2025-03-10T10:00:00+01:00");
  auto in = [&](std::chrono::milliseconds d) { return std::optional(LocalTime::from_utc(now.utc + d)); };
  EXPECT_EQ(EngineLoop::sleep_after(std::nullopt, now), 15000ms);
  EXPECT_EQ(EngineLoop::sleep_after(in(5000ms), now), 5250ms);
  EXPECT_EQ(EngineLoop::sleep_after(in(40000ms), now), 15000ms);
  EXPECT_EQ(EngineLoop::sleep_after(in(10000ms), now), 10250ms);
  EXPECT_EQ(EngineLoop::sleep_after(in(-3000ms), now), 250ms);

  google->set_events(day("2025-03-10"), {meeting("m", "2025-03-10T10:00:05+01:00", "2025-03-10T10:30:00+01:00")});
  EXPECT_EQ(loop.pass(now), lt("2025-03-10T10:00:05+01:00"));
}

TEST_F(EngineThreadTest, TheThreadRunsPassesAndStopsAtOnce) {
  std::atomic<int> fetches{0};
  std::chrono::steady_clock::time_point start;
  {
    engine::EngineThread thread(engine, store,
                                engine::ThreadCallbacks{
                                    .enabled_kinds = [&] { ++fetches; return both; },
                                    .auto_kinds = [] { return std::nullopt; },
                                    .spans_changed = [] {},
                                    .pending_changed = [](const std::vector<PendingSpan>&) {},
                                },
                                [] { return lt("2025-03-10T10:00:00+01:00"); });
    while (google->calls() < 7) std::this_thread::sleep_for(10ms);
    start = std::chrono::steady_clock::now();
  }  // stops while the thread sleeps its 15 s
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(fetches.load(), 1);
}

}  // namespace
