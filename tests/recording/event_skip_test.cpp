// The skip lookup over a calendar's cached events.
#include <gtest/gtest.h>

#include "recording/event_skip.hpp"
#include "tests/support/fake_cached_events.hpp"

namespace {

using nimbrel::LocalTime;
using nimbrel::recording::ActiveSkip;
using nimbrel::recording::CachedEvent;
using nimbrel::testing::FakeCachedEvents;

// Minutes from 09:00; negative ones lie before it, so -540 is midnight.
LocalTime minute_at(int minute) { return nimbrel::testing::morning(minute); }

TEST(ActiveSkip, Rules) {
  const CachedEvent standup{"google", "s1", "Standup", minute_at(0), minute_at(30), false};
  const CachedEvent review{"google", "r1", "Review", minute_at(15), minute_at(60), false};
  // Runs from midnight to midnight and so covers each tested minute: only its all-day flag can
  // keep it from being found.
  const CachedEvent holiday{"google", "h1", "Holiday", minute_at(-540), minute_at(900), true};
  const CachedEvent feed{"ics", "f1", "Feed meeting", minute_at(0), minute_at(60), false};
  const std::vector<CachedEvent> day{holiday, standup, feed, review};
  struct Case {
    std::string what;
    // No value means that the day was not cached, which differs from a cached day without events.
    std::optional<std::vector<CachedEvent>> day;
    std::vector<std::string> kinds;
    int now;
    std::vector<std::string> skipped;
    std::optional<std::string> expected;  // the key found
  };
  // An event counts from its start up to, but not including, its end: the standup is found at 0
  // and gone at 30. At 20 the review is under way too, and the standup wins by its start (0
  // against 15) although the skipped list names the review first. Keys must match to the letter,
  // including case, spaces and the account prefix.
  const std::vector<Case> cases = {
      {"start equals now", day, {"google"}, 0, {"google:s1"}, "google:s1"},
      {"end equals now", day, {"google"}, 30, {"google:s1"}, std::nullopt},
      {"not begun", day, {"google"}, -1, {"google:s1"}, std::nullopt},
      {"overlap: the earlier start wins", day, {"google"}, 20, {"google:r1", "google:s1"}, "google:s1"},
      {"overlap: the later one takes over", day, {"google"}, 30, {"google:r1", "google:s1"}, "google:r1"},
      {"only skipped events count", day, {"google"}, 20, {"google:r1"}, "google:r1"},
      {"all-day never counts", day, {"google"}, 5, {"google:h1"}, std::nullopt},
      {"a disabled account's events are not asked for", day, {"google"}, 5, {"ics:f1"}, std::nullopt},
      {"an enabled one's are", day, {"google", "ics"}, 5, {"ics:f1"}, "ics:f1"},
      {"no account enabled", day, {}, 5, {"google:s1"}, std::nullopt},
      {"exact key", day, {"google"}, 5, {"google:S1", "google:s1 ", "s1", "Google:s1"}, std::nullopt},
      {"nothing cached for today", std::nullopt, {"google"}, 5, {"google:s1"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeCachedEvents calendar;
    calendar.day = c.day;
    auto found = nimbrel::recording::active_skip(&calendar, [&] { return c.kinds; }, minute_at(c.now), c.skipped);
    EXPECT_EQ(found ? std::optional(found->event_id) : std::nullopt, c.expected);
    // Holds for the cases that find nothing too: the calendar is asked even when no account is
    // enabled.
    EXPECT_EQ(calendar.asked_date, minute_at(0).date()) << "today's cached day";
  }

  // A fresh calendar, so its count of requests starts again for the checks below.
  FakeCachedEvents calendar;
  calendar.day = day;
  auto found = nimbrel::recording::active_skip(&calendar, [] { return std::vector<std::string>{"google"}; }, minute_at(10),
                                                {"google:s1"});
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (ActiveSkip{"google:s1", "Standup", minute_at(30)}));
  // The end keeps the event's own UTC offset of one hour.
  EXPECT_EQ(found->until.offset, std::chrono::hours(1));

  // An empty skipped list reads nothing; no calendar finds nothing.
  bool kinds_read = false;
  EXPECT_FALSE(nimbrel::recording::active_skip(&calendar, [&] { kinds_read = true; return std::vector<std::string>{}; },
                                               minute_at(10), {}));
  // The one request is from the lookup above; the empty list added none.
  EXPECT_EQ(calendar.asked, 1);
  EXPECT_FALSE(kinds_read);
  // The account function is empty as well, so the missing calendar must be noticed before that
  // function is called.
  EXPECT_FALSE(nimbrel::recording::active_skip(nullptr, {}, minute_at(10), {"google:s1"}));
}

}  // namespace
