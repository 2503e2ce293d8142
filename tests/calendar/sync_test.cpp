// Automatic spans: planning, the end of talk, and meetings through their life on a fake clock
// with the engine, fake sources and a real store.
#include <gtest/gtest.h>

#include "calendar/idle.hpp"
#include "calendar/sync.hpp"
#include "tests/support/calendar_fixture.hpp"

namespace {

using namespace calendar_test;
using namespace std::chrono_literals;
using idle::ActivityLine;
using sync::PlannedSpan;

std::vector<std::string> keys(const std::vector<PlannedSpan>& plan) {
  std::vector<std::string> out;
  for (const auto& p : plan) out.push_back(p.key + (p.next_start ? ">" + format_rfc3339(*p.next_start) : ""));
  return out;
}

TEST(PlanSpans, KeepsMeetingsWithLengthAndFindsTheNextStart) {
  ScopedTz tz("UTC");
  auto declined = meeting("declined", "2025-03-10T08:00:00Z", "2025-03-10T09:00:00Z");
  declined.declined = true;
  auto cancelled = meeting("cancelled", "2025-03-10T08:00:00Z", "2025-03-10T09:00:00Z");
  cancelled.cancelled = true;
  auto all_day = meeting("allday", "2025-03-10T00:00:00Z", "2025-03-11T00:00:00Z");
  all_day.all_day = true;
  auto hold = meeting("hold", "2025-03-10T08:00:00Z", "2025-03-10T09:00:00Z");
  hold.evidence = MeetingEvidence::Unknown;
  std::vector<CalendarEvent> events{
      meeting("c", "2025-03-10T12:00:00Z", "2025-03-10T13:00:00Z"),
      declined, cancelled, all_day, hold,
      meeting("zero", "2025-03-10T09:00:00Z", "2025-03-10T09:00:00Z"),
      meeting("a1", "2025-03-10T10:00:00Z", "2025-03-10T11:00:00Z"),
      meeting("a2", "2025-03-10T10:00:00Z", "2025-03-10T10:30:00Z"),  // same start: not a1's next start; b is 35 min after it
      meeting("b", "2025-03-10T11:05:00Z", "2025-03-10T11:50:00Z"),   // 5 minutes after a1
      meeting("d", "2025-03-10T13:10:00Z", "2025-03-10T14:00:00Z"),   // exactly 600 s after c
      meeting("e", "2025-03-10T13:30:00Z", "2025-03-10T13:45:00Z"),   // starts before d ends
  };
  EXPECT_EQ(keys(sync::plan_spans(events, sync::kGap)),
            (std::vector<std::string>{"google:a1>2025-03-10T11:05:00Z", "google:a2", "google:b",
                                      "google:c", "google:d>2025-03-10T13:30:00Z", "google:e"}));
}

TEST(Idle, WordsAndShouldClose) {
  ScopedTz tz("UTC");
  EXPECT_EQ(idle::word_count(" \t\u3000 "), 0u);
  EXPECT_EQ(idle::word_count("two  words"), 2u);
  EXPECT_EQ(idle::word_count("a\tb\u00A0c\u2028d"), 4u);

  auto at = [](const char* hms) { return lt(std::string("2025-03-10T") + hms + "Z"); };
  // Steady talk: 60 words a minute from 10:00 to 11:20, then silence.
  std::vector<ActivityLine> talk;
  for (int m = 0; m <= 80; ++m)
    talk.push_back({LocalTime::from_utc(at("10:00:00").utc + std::chrono::minutes(m)), 60});
  auto close = [&](const char* now, const char* not_before, std::optional<const char*> cutoff) {
    auto r = idle::should_close(at(now), at(not_before), cutoff ? std::optional(at(*cutoff)) : std::nullopt, talk,
                                sync::kQuietWindow, sync::kBusyThreshold);
    return r ? format_rfc3339(*r) : std::string("none");
  };
  EXPECT_EQ(close("10:30:00", "11:00:00", std::nullopt), "none");  // before the end
  EXPECT_EQ(close("11:10:00", "11:00:00", std::nullopt), "none");  // still talking
  // 11:23: 120 words left in the window (11:21 to 11:23 hold none, 11:19 and 11:20 do).
  EXPECT_EQ(close("11:23:00", "11:00:00", std::nullopt), "2025-03-10T11:20:00Z");
  EXPECT_EQ(close("11:10:00", "11:00:00", "11:05:00"), "2025-03-10T11:04:00Z");   // next meeting began
  EXPECT_EQ(close("09:59:00", "09:00:00", std::nullopt), "none");                // no line yet
  EXPECT_EQ(close("10:10:00", "10:00:00", "09:00:00"), "2025-03-10T10:00:00Z");  // all after the cutoff
  // Fewer than 150 words in any 300 s: the last line.
  std::vector<ActivityLine> sparse{{at("10:00:00"), 20}, {at("10:20:00"), 20}};
  EXPECT_EQ(idle::should_close(at("11:00:00"), at("11:00:00"), std::nullopt, sparse, 300s, 150), at("10:20:00"));
}

// A meeting's life through the engine's passes.
class AutoSpans : public CalendarTest {
 protected:
  Date today = day("2025-03-10");

  Result<engine::TickOutcome> tick_at(std::string_view at) {
    engine->invalidate();  // each pass sees the calendar as it is now
    return engine->tick(*store, both, lt(at));
  }
  // Lines of 60 words every minute from `from` for `minutes` minutes.
  void talk(std::string_view from, int minutes) {
    for (int m = 0; m < minutes; ++m)
      say(format_rfc3339(LocalTime::from_utc(lt(from).utc + std::chrono::minutes(m))), 60);
  }
  std::vector<Span> spans() { return store->list_spans().value(); }
};

TEST_F(AutoSpans, StartPendingEndSaved) {
  google->set_events(today, {meeting("m", "2025-03-10T10:00:00+01:00", "2025-03-10T11:00:00+01:00", "Review")});
  EXPECT_FALSE(tick_at("2025-03-10T09:59:00+01:00")->pending_changed);
  auto started = tick_at("2025-03-10T10:00:10+01:00");
  EXPECT_TRUE(started->pending_changed);
  ASSERT_EQ(engine->pending().size(), 1u);
  EXPECT_EQ(to_json(engine->pending()[0]).dump(),
            R"({"event_id":"google:m","title":"Review","ts_start":"2025-03-10T10:00:00+01:00","scheduled_end":"2025-03-10T11:00:00+01:00"})");

  talk("2025-03-10T10:01:00+01:00", 79);  // until 11:19
  auto talking = tick_at("2025-03-10T10:05:00+01:00");
  EXPECT_TRUE(talking->pending_changed);  // ts_start moved to the first line
  EXPECT_EQ(engine->pending()[0].ts_start, lt("2025-03-10T10:01:00+01:00"));
  EXPECT_FALSE(tick_at("2025-03-10T11:10:00+01:00")->spans_changed);  // past its end, still talking

  auto ended = tick_at("2025-03-10T11:22:00+01:00");
  EXPECT_TRUE(ended->spans_changed);
  EXPECT_TRUE(ended->pending_changed);
  EXPECT_TRUE(engine->pending().empty());
  auto saved = spans();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].ts_start, lt("2025-03-10T10:01:00+01:00"));
  EXPECT_EQ(saved[0].ts_end, lt("2025-03-10T11:19:01+01:00"));  // the last line's end
  EXPECT_EQ(saved[0].event_id, "google:m");
  EXPECT_EQ(saved[0].source, SpanSource::Calendar);
  EXPECT_FALSE(saved[0].open);
  const auto file = nimbrel::testing::read_file(dir / "2025-03-10.jsonl");
  EXPECT_NE(file.find(R"("span_start":{"id":"2025-03-10T100100.000","title":"Review")"), std::string::npos);
  EXPECT_NE(file.find(R"("event_id":"google:m")"), std::string::npos);

  // Later passes change nothing, and a restart does not save it twice.
  EXPECT_FALSE(tick_at("2025-03-10T11:30:00+01:00")->spans_changed);
  auto restarted = engine::Engine::with_disk_cache(app_dir);
  restarted->set_provider(google);
  EXPECT_FALSE(restarted->tick(*store, both, lt("2025-03-10T11:04:00+01:00"))->spans_changed);
  EXPECT_EQ(spans().size(), 1u);
}

// A source that gives an id that is not UTF-8: the span stores the key the engine compares with,
// so after a restart the meeting is neither offered again nor saved a second time, even when the
// user moved its span's start (no span then starts on the meeting's first line).
TEST_F(AutoSpans, AMeetingWhoseIdIsNotUtf8IsSavedOnceAcrossARestart) {
  say("2025-03-10T09:55:00+01:00", 60);
  google->set_events(today, {meeting("m\xff", "2025-03-10T10:00:00+01:00", "2025-03-10T11:00:00+01:00", "Caf\xe9")});
  talk("2025-03-10T10:01:00+01:00", 40);  // until 10:41
  ASSERT_TRUE(tick_at("2025-03-10T10:30:00+01:00"));
  ASSERT_EQ(engine->pending().size(), 1u);
  ASSERT_TRUE(tick_at("2025-03-10T11:01:00+01:00")->spans_changed);
  auto saved = spans();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].event_id, "google:m\uFFFD");
  EXPECT_EQ(saved[0].title, "Caf\uFFFD");
  ASSERT_TRUE(store->prepend_to_span(saved[0].id, lt("2025-03-10T09:55:00+01:00")));

  // Restarts within the meeting's grace, while it would still be picked up.
  for (const char* at : {"2025-03-10T11:02:00+01:00", "2025-03-10T11:04:30+01:00"}) {
    SCOPED_TRACE(at);
    auto restarted = engine::Engine::with_disk_cache(app_dir);
    restarted->set_provider(google);
    auto outcome = restarted->tick(*store, both, lt(at));
    ASSERT_TRUE(outcome) << outcome.error().describe();
    EXPECT_FALSE(outcome->spans_changed);
    EXPECT_TRUE(restarted->pending().empty());
    EXPECT_EQ(spans().size(), 1u);
  }
}

TEST_F(AutoSpans, AMeetingWithdrawnAfterItStartedIsNotSaved) {
  for (bool cancelled : {true, false}) {
    SCOPED_TRACE(cancelled ? "cancelled" : "deleted");
    auto e = cancelled ? meeting("c", "2025-03-10T10:00:00+01:00", "2025-03-10T11:00:00+01:00")
                       : meeting("d", "2025-03-10T12:00:00+01:00", "2025-03-10T13:00:00+01:00");
    google->set_events(today, {e});
    ASSERT_TRUE(tick_at(cancelled ? "2025-03-10T10:00:10+01:00" : "2025-03-10T12:00:10+01:00"));
    ASSERT_EQ(engine->pending().size(), 1u);
    e.cancelled = true;
    google->set_events(today, cancelled ? std::vector{e} : std::vector<CalendarEvent>{});
    auto withdrawn = tick_at(cancelled ? "2025-03-10T10:30:00+01:00" : "2025-03-10T12:30:00+01:00");
    EXPECT_TRUE(withdrawn->pending_changed);
    EXPECT_TRUE(engine->pending().empty());
  }
  // Talk during the first meeting: nothing is saved when it ends.
  talk("2025-03-10T10:01:00+01:00", 20);
  EXPECT_FALSE(tick_at("2025-03-10T11:30:00+01:00")->spans_changed);
  EXPECT_TRUE(spans().empty());
}

TEST_F(AutoSpans, AMeetingServedFromTheCacheIsStillSaved) {
  google->set_events(today, {meeting("m", "2025-03-10T10:00:00+01:00", "2025-03-10T11:00:00+01:00")});
  talk("2025-03-10T10:01:00+01:00", 10);
  ASSERT_TRUE(tick_at("2025-03-10T10:05:00+01:00"));
  google->fail_with("offline");
  // The source is down: its events come from the memo, which withdraws nothing.
  auto ended = tick_at("2025-03-10T11:01:00+01:00");
  EXPECT_TRUE(ended->spans_changed);
  EXPECT_EQ(spans().size(), 1u);
}

TEST_F(AutoSpans, TwoMeetingsAtOnceMakeOneSpanAndLaterPassesGoOn) {
  google->set_events(today, {meeting("a", "2025-03-10T10:00:00+01:00", "2025-03-10T10:30:00+01:00", "A")});
  ics->set_events(today, {meeting("b", "2025-03-10T10:00:00+01:00", "2025-03-10T10:30:00+01:00", "B")});
  talk("2025-03-10T10:01:00+01:00", 10);
  ASSERT_TRUE(tick_at("2025-03-10T10:05:00+01:00"));
  EXPECT_EQ(engine->pending().size(), 2u);
  auto ended = tick_at("2025-03-10T10:31:00+01:00");
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->spans_changed);
  EXPECT_TRUE(engine->pending().empty());
  ASSERT_EQ(spans().size(), 1u);
  EXPECT_EQ(spans()[0].event_id, "google:a");

  // A later meeting is still saved.
  google->set_events(today, {meeting("a", "2025-03-10T10:00:00+01:00", "2025-03-10T10:30:00+01:00", "A"),
                             meeting("c", "2025-03-10T11:00:00+01:00", "2025-03-10T11:30:00+01:00", "C")});
  talk("2025-03-10T11:01:00+01:00", 10);
  ASSERT_TRUE(tick_at("2025-03-10T11:02:00+01:00"));
  auto later = tick_at("2025-03-10T11:31:00+01:00");
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->spans_changed);
  EXPECT_EQ(spans().size(), 2u);
}

TEST_F(AutoSpans, AMeetingRunningPastMidnightEndsAtTheDaysLastLine) {
  auto late = meeting("late", "2025-03-10T23:30:00+01:00", "2025-03-11T00:30:00+01:00", "Late");
  google->set_events(today, {late});
  google->set_events(day("2025-03-11"), {late});
  talk("2025-03-10T23:31:00+01:00", 29);  // to 23:59
  talk("2025-03-11T00:00:00+01:00", 10);
  ASSERT_TRUE(tick_at("2025-03-10T23:45:00+01:00"));
  EXPECT_EQ(engine->pending().size(), 1u);
  auto next_day = tick_at("2025-03-11T00:05:00+01:00");
  ASSERT_TRUE(next_day);
  EXPECT_TRUE(next_day->spans_changed);
  auto saved = spans();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].ts_start, lt("2025-03-10T23:31:00+01:00"));
  EXPECT_EQ(saved[0].ts_end, lt("2025-03-10T23:59:01+01:00"));
}

TEST_F(AutoSpans, UserSpansAndSilentMeetings) {
  google->set_events(today, {meeting("u", "2025-03-10T10:00:00+01:00", "2025-03-10T10:30:00+01:00"),
                             meeting("quiet", "2025-03-10T12:00:00+01:00", "2025-03-10T12:30:00+01:00")});
  talk("2025-03-10T09:50:00+01:00", 15);  // to 10:04
  ASSERT_TRUE(store->create_span_with(lt("2025-03-10T09:50:00+01:00"), lt("2025-03-10T10:00:00+01:00"), "Mine", "",
                                      SpanSource::User, std::nullopt));
  // The user's span ends with its last line, one second into the meeting: dropped, never offered.
  ASSERT_TRUE(tick_at("2025-03-10T10:01:00+01:00"));
  EXPECT_TRUE(engine->pending().empty());
  // A meeting without speech is pending until its end plus 300 s, then dropped.
  ASSERT_TRUE(tick_at("2025-03-10T12:01:00+01:00"));
  EXPECT_EQ(engine->pending().size(), 1u);
  ASSERT_TRUE(tick_at("2025-03-10T12:34:59+01:00"));
  EXPECT_EQ(engine->pending().size(), 1u);
  ASSERT_TRUE(tick_at("2025-03-10T12:35:00+01:00"));
  EXPECT_TRUE(engine->pending().empty());
  EXPECT_EQ(spans().size(), 1u);
}

TEST_F(AutoSpans, CalendarSpansLeftOpenAreClosed) {
  talk("2025-03-09T10:00:00+01:00", 5);
  talk("2025-03-10T10:00:00+01:00", 5);
  ASSERT_TRUE(store->open_span_with(lt("2025-03-09T10:01:00+01:00"), "Old", "", SpanSource::Calendar, "google:old"));
  ASSERT_TRUE(store->open_span_with(lt("2025-03-10T10:01:00+01:00"), "Now", "", SpanSource::Calendar, "google:now"));
  auto pass = tick_at("2025-03-10T10:30:00+01:00");
  ASSERT_TRUE(pass);
  EXPECT_TRUE(pass->spans_changed);
  for (const auto& s : spans()) {
    EXPECT_FALSE(s.open) << s.title;
    EXPECT_EQ(format_rfc3339(s.ts_end).substr(11, 5), "10:04") << s.title;
  }
}

}  // namespace
