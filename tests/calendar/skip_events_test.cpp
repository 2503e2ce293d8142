// The capture supervisor's skip lookup reading the calendar engine: cached events only, the
// enabled accounts' kinds from the live settings.
#include <gtest/gtest.h>

#include "calendar/skip_events.hpp"
#include "tests/support/calendar_fixture.hpp"

namespace {

using namespace calendar_test;

class SkipEventsTest : public CalendarTest {
 protected:
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  calendar::EngineSkipEvents events{engine};
  Date today = day("2025-03-10");

  std::optional<std::string> skip_at(std::string_view at, const std::vector<std::string>& skipped) {
    auto skip = recording::active_skip(&events, calendar::enabled_kind_names(state), lt(at), skipped);
    if (!skip) return std::nullopt;
    return skip->event_id + " until " + format_rfc3339(skip->until);
  }
};

TEST_F(SkipEventsTest, ASkippedEventUnderWayFromTheCachedDay) {
  state->config.lock()->calendar_accounts = {{"google", "me", true}, {"ics", "feed", false}};
  auto all_day = meeting("allday", "2025-03-10T00:00:00+01:00", "2025-03-11T00:00:00+01:00");
  all_day.all_day = true;
  google->set_events(today, {all_day, meeting("a", "2025-03-10T10:00:00+01:00", "2025-03-10T11:00:00+01:00"),
                             meeting("b", "2025-03-10T10:30:00+01:00", "2025-03-10T12:00:00+01:00")});
  ics->set_events(today, {meeting("i", "2025-03-10T09:00:00+01:00", "2025-03-10T13:00:00+01:00")});
  const std::vector<std::string> skipped{"google:a", "google:b", "google:allday", "ics:i"};

  // Nothing fetched yet: no event is known to be under way.
  EXPECT_EQ(skip_at("2025-03-10T10:15:00+01:00", skipped), std::nullopt);
  engine->events_today(both, lt("2025-03-10T08:00:00+01:00"));
  const int calls = google->calls();
  EXPECT_EQ(skip_at("2025-03-10T09:30:00+01:00", skipped), std::nullopt);  // ics is switched off
  EXPECT_EQ(skip_at("2025-03-10T10:00:00+01:00", skipped), "google:a until 2025-03-10T11:00:00+01:00");
  EXPECT_EQ(skip_at("2025-03-10T10:45:00+01:00", skipped), "google:a until 2025-03-10T11:00:00+01:00");
  EXPECT_EQ(skip_at("2025-03-10T11:00:00+01:00", skipped), "google:b until 2025-03-10T12:00:00+01:00");
  EXPECT_EQ(skip_at("2025-03-10T10:45:00+01:00", {"google:b"}), "google:b until 2025-03-10T12:00:00+01:00");
  EXPECT_EQ(google->calls(), calls);  // never a source

  // Switching the feed on takes effect at the next lookup.
  state->config.lock()->calendar_accounts[1].enabled = true;
  EXPECT_EQ(skip_at("2025-03-10T09:30:00+01:00", skipped), "ics:i until 2025-03-10T13:00:00+01:00");
}

}  // namespace
