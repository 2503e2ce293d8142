// The Microsoft Graph source: calendar-view answers mapped to events (a table, all-day events
// in zones on both sides of UTC), and the source against the fake Graph (requests, label,
// errors).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "calendar/msgraph.hpp"
#include "calendar/web_api.hpp"
#include "tests/support/fake_calendar_services.hpp"
#include "tests/support/fake_secret_store.hpp"
#include "tests/support/temp_env.hpp"

namespace nimbrel::calendar::msgraph {
namespace {

using testing::FakeService;

// The defaults describe a timed event nobody declined or cancelled and with no sign of a meeting,
// so a table row spells out only what differs. Start and end are text, so a comparison checks the
// UTC offset as well as the instant.
struct Expect {
  std::string id, title, start, end;
  bool all_day = false, declined = false, cancelled = false;
  MeetingEvidence evidence = MeetingEvidence::Hold;
};

Date day(const char* text) { return parse_day(text).value(); }

// A mapping error is recorded as a test failure and an empty list is returned, so a caller that
// expects no events still fails when the page could not be mapped. The error is read only on
// failure, because gtest evaluates the streamed part only then.
std::vector<CalendarEvent> map(const std::string& page, Date date) {
  auto events = map_events(json_fields::Json::parse(page), date);
  EXPECT_TRUE(events) << events.error().describe();
  return events ? *events : std::vector<CalendarEvent>{};
}

// The expected texts carry a local offset, so the caller's TZ setting must still be in force here.
// EXPECT rather than ASSERT lets one run show every field that differs.
void expect_event(const CalendarEvent& e, const Expect& x) {
  EXPECT_EQ(e.provider, ProviderKind::Microsoft);
  EXPECT_EQ(e.id, x.id);
  EXPECT_EQ(e.title, x.title);
  EXPECT_EQ(format_rfc3339(e.start), x.start);
  EXPECT_EQ(format_rfc3339(e.end), x.end);
  EXPECT_EQ(e.all_day, x.all_day);
  EXPECT_EQ(e.declined, x.declined);
  EXPECT_EQ(e.cancelled, x.cancelled);
  EXPECT_EQ(e.evidence, x.evidence);
}

TEST(GraphMapping, ItemsToEvents) {
  // The zone is pinned because the expected texts depend on it. Berlin moves to +02:00 only at the
  // end of March, so 10 March is still at +01:00.
  testing::ScopedEnv tz("TZ", "Europe/Berlin");  // +01:00 in early March
  struct Case {
    const char* name;
    std::string item;
    // Empty when the item is to be left out while the page as a whole still maps.
    std::optional<Expect> event;
  };
  // Members to splice into an item, from 08:00 to 09:00 UTC, hence 09:00 to 10:00 in Berlin. The
  // item's text has to supply the comma before them and the brace after.
  const std::string hour = R"("start":{"dateTime":"2025-03-10T08:00:00.0000000","timeZone":"UTC"},
                              "end":{"dateTime":"2025-03-10T09:00:00.0000000","timeZone":"UTC"})";
  const std::vector<Case> cases = {
      {"times are UTC, shown in local time", R"({"id":"a","subject":"Review",)" + hour + "}",
       Expect{"a", "Review", "2025-03-10T09:00:00+01:00", "2025-03-10T10:00:00+01:00"}},
      {"whatever the timeZone text says",
       R"({"id":"b","start":{"dateTime":"2025-03-10T08:00:00.5","timeZone":"Pacific Standard Time"},
           "end":{"dateTime":"2025-03-10T09:00:00"}})",
       Expect{"b", "", "2025-03-10T09:00:00.500+01:00", "2025-03-10T10:00:00+01:00"}},
      {"an offset in the text is not read",
       R"({"id":"c","start":{"dateTime":"2025-03-10T08:00:00+01:00"},"end":{"dateTime":"2025-03-10T09:00:00"}})",
       std::nullopt},
      {"nor a zone letter",
       R"({"id":"d","start":{"dateTime":"2025-03-10T08:00:00"},"end":{"dateTime":"2025-03-10T09:00:00Z"}})",
       std::nullopt},
      {"no end", R"({"id":"e","start":{"dateTime":"2025-03-10T08:00:00"}})", std::nullopt},
      {"an online meeting without anyone", R"({"id":"f","isOnlineMeeting":true,)" + hour + "}",
       Expect{"f", "", "2025-03-10T09:00:00+01:00", "2025-03-10T10:00:00+01:00", false, false, false,
              MeetingEvidence::Meeting}},
      {"declined and cancelled",
       R"({"id":"g","isCancelled":true,"responseStatus":{"response":"declined","time":"0001-01-01T00:00:00Z"},)" + hour + "}",
       Expect{"g", "", "2025-03-10T09:00:00+01:00", "2025-03-10T10:00:00+01:00", false, true, true}},
      {"another answer is not a refusal", R"({"id":"h","responseStatus":{"response":"tentativelyAccepted"},)" + hour + "}",
       Expect{"h", "", "2025-03-10T09:00:00+01:00", "2025-03-10T10:00:00+01:00"}},
      {"rooms are not people; a type that is absent or null is",
       R"({"id":"i","organizer":{"emailAddress":{"address":"me@x.org"}},
           "attendees":[{"type":"resource","emailAddress":{"address":"room@x.org"}},{"type":null,"emailAddress":{"address":"you@x.org"}}],)" +
           hour + "}",
       Expect{"i", "", "2025-03-10T09:00:00+01:00", "2025-03-10T10:00:00+01:00", false, false, false,
              MeetingEvidence::Meeting}},
      {"only a room and the organizer",
       R"({"id":"j","organizer":{"emailAddress":{"address":"me@x.org"}},
           "attendees":[{"type":"resource","emailAddress":{"address":"room@x.org"}},{"type":"required"}],)" + hour + "}",
       Expect{"j", "", "2025-03-10T09:00:00+01:00", "2025-03-10T10:00:00+01:00"}},
      {"a join link in the preview", R"({"id":"k","bodyPreview":"Join: https://teams.microsoft.com/l/meetup-join/1",)" + hour + "}",
       Expect{"k", "", "2025-03-10T09:00:00+01:00", "2025-03-10T10:00:00+01:00", false, false, false,
              MeetingEvidence::Meeting}},
      {"an all-day event is its local dates",
       R"({"id":"l","subject":"Offsite","isAllDay":true,"start":{"dateTime":"2025-03-10T00:00:00.0000000","timeZone":"UTC"},
           "end":{"dateTime":"2025-03-11T00:00:00.0000000","timeZone":"UTC"}})",
       Expect{"l", "Offsite", "2025-03-10T00:00:00+01:00", "2025-03-11T00:00:00+01:00", true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each item gets a page of its own, so an empty result can only mean that this item was
    // dropped.
    auto events = map(R"({"@odata.context":"x","value":[)" + c.item + "]}", day("2025-03-10"));
    if (!c.event) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    // Has to stop the test here, as indexing an empty vector below would be undefined.
    ASSERT_EQ(events.size(), 1u);
    expect_event(events[0], *c.event);
  }
}

// An all-day event of 10 March, as Graph gives it with every time in UTC. Read as instants, it
// would run from 01:00 on the 10th to 01:00 on the 11th at +01:00 (and so show on the 11th too),
// or from 19:00 on the 9th to 20:00 on the 10th at -04:00/-05:00.
TEST(GraphMapping, AllDayEventsKeepToTheirLocalDatesOnEitherSideOfUtc) {
  const std::string page = R"({"value":[{"id":"holiday","isAllDay":true,
      "start":{"dateTime":"2025-03-10T00:00:00.0000000","timeZone":"UTC"},
      "end":{"dateTime":"2025-03-11T00:00:00.0000000","timeZone":"UTC"}}]})";
  struct Case {
    const char* zone;
    const char* date;
    // Both are empty when the event must not show on that date.
    std::optional<std::string> start, end;
  };
  // The end is exclusive: in Berlin the event stops at 00:00 on the 11th, the very moment that day
  // begins, so the 11th gets nothing.
  for (const Case& c : {Case{"Europe/Berlin", "2025-03-10", "2025-03-10T00:00:00+01:00", "2025-03-11T00:00:00+01:00"},
                        Case{"Europe/Berlin", "2025-03-11", std::nullopt, std::nullopt},  // the day after
                        Case{"Europe/Berlin", "2025-03-09", std::nullopt, std::nullopt},
                        // New York changed to summer time on 9 March 2025.
                        Case{"America/New_York", "2025-03-10", "2025-03-10T00:00:00-04:00", "2025-03-11T00:00:00-04:00"},
                        Case{"America/New_York", "2025-03-09", std::nullopt, std::nullopt},
                        Case{"America/New_York", "2025-03-11", std::nullopt, std::nullopt}}) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.date);
    // Set before the mapping and scoped to one pass, so that each case is mapped and formatted in
    // its own zone.
    testing::ScopedEnv tz("TZ", c.zone);
    auto events = map(page, day(c.date));
    if (!c.start) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(format_rfc3339(events[0].start), *c.start);
    EXPECT_EQ(format_rfc3339(events[0].end), *c.end);
    EXPECT_TRUE(events[0].all_day);
  }
  // Timed events are Graph's own answer to the window and are kept as they come.
  testing::ScopedEnv tz("TZ", "Europe/Berlin");
  // At +01:00 this runs from 23:30 on the 9th to 00:30 on the 10th. It starts before the requested
  // day and is still kept.
  EXPECT_EQ(map(R"({"value":[{"id":"late","start":{"dateTime":"2025-03-09T22:30:00"},"end":{"dateTime":"2025-03-09T23:30:00"}}]})",
                day("2025-03-10"))
                .size(),
            1u);
}

TEST(GraphMapping, PagesKeepTheirOrderAndAMalformedItemFailsTheDay) {
  testing::ScopedEnv tz("TZ", "Europe/Berlin");
  // A page without "value" is a day without events, not an error.
  EXPECT_TRUE(map("{}", day("2025-03-10")).empty());
  // A missing id, a start without its dateTime, or a field of the wrong kind fails the whole page,
  // unlike time text that cannot be read, which costs only its own item. Null is refused for
  // isAllDay and attendees, though an attendee's type may be null.
  for (const char* item : {R"({"subject":"no id"})", R"({"id":"x","start":{"timeZone":"UTC"}})",
                           R"({"id":"x","isAllDay":null})", R"({"id":"x","attendees":null})",
                           R"({"id":"x","attendees":[{"emailAddress":{"address":3}}]})"}) {
    // Calls map_events directly, since the map helper would report the expected error as a test
    // failure.
    auto result = map_events(json_fields::Json::parse(std::string(R"({"value":[)") + item + "]}"), day("2025-03-10"));
    ASSERT_FALSE(result) << item;
    EXPECT_EQ(result.error().message(), "decode the response body") << item;
  }
}

TEST(GraphMapping, DateTimeText) {
  EXPECT_TRUE(parse_utc_date_time("2025-03-10T08:00:00"));
  // The remainder after whole seconds isolates the fraction: seven digits count in steps of 100
  // ns, so .1234567 is 123456700 ns.
  EXPECT_EQ(parse_utc_date_time("2025-03-10T08:00:00.1234567")->time_since_epoch() % std::chrono::seconds(1),
            std::chrono::nanoseconds(123456700));
  // Each text breaks one rule: seconds are required, the separator is T, a dot needs digits after
  // it, hours end at 23, the date must exist, and nothing may follow the time, be it a space or an
  // offset.
  for (const char* bad : {"2025-03-10T08:00", "2025-03-10 08:00:00", "2025-03-10T08:00:00.", "2025-03-10T24:00:00",
                          "2025-02-30T08:00:00", "2025-03-10T08:00:00 ", "2025-03-10T08:00:00-01:00"})
    EXPECT_FALSE(parse_utc_date_time(bad)) << bad;
}

// Runs the provider against a fake Graph. Member order matters: the seam and the settings are
// built from services_, so it must be declared before them, and it is destroyed after them.
class GraphProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The token comes from the same fake that will be asked to honour it, and is stored before a
    // test creates its provider.
    secrets_->set_item(kMicrosoftAccount, services_.issue_refresh_token(FakeService::Microsoft));
  }

  testing::ScopedEnv tz_{"TZ", "Europe/Berlin"};
  testing::FakeCalendarServices services_;
  testing::ScopedSeam seam_{services_.trust()};
  std::shared_ptr<testing::FakeSecretStore> secrets_ = std::make_shared<testing::FakeSecretStore>();
  oauth::ProviderSettings settings_ = services_.settings(FakeService::Microsoft);
};

TEST_F(GraphProviderTest, AsksForTheDayInUtcWithTimesInUtc) {
  // The answer offers a next page, so that the request count below shows whether the provider
  // follows it.
  services_.with(FakeService::Microsoft, [](auto& a) {
    return a.events_body = R"({"value":[{"id":"a","start":{"dateTime":"2025-03-10T08:00:00.0000000"},
        "end":{"dateTime":"2025-03-10T09:00:00.0000000"}}],"@odata.nextLink":"https://graph.microsoft.com/next"})";
  });
  MsGraphProvider provider(secrets_, settings_);
  EXPECT_EQ(provider.kind(), ProviderKind::Microsoft);
  auto events = provider.events_for_day(day("2025-03-10"));
  ASSERT_TRUE(events) << events.error().describe();
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ(format_rfc3339((*events)[0].start), "2025-03-10T09:00:00+01:00");
  // Returns copies of the recorded requests, which are then checked outside the call.
  auto [targets, headers] = services_.with(FakeService::Microsoft, [](auto& a) {
    return std::pair{a.events_targets, a.events_headers};
  });
  ASSERT_EQ(targets.size(), 1u);  // no paging
  // Midnight in Berlin is 23:00 UTC of the day before, so the window for the 10th runs from 23:00
  // on the 9th to 23:00 on the 10th. The plus of the offset is escaped as %2B because a bare one
  // in a query is commonly read as a space.
  EXPECT_EQ(targets[0],
            "/v1.0/me/calendarView?startDateTime=2025-03-09T23%3A00%3A00%2B00%3A00"
            "&endDateTime=2025-03-10T23%3A00%3A00%2B00%3A00&%24top=250");
  auto prefer = headers[0].find("Prefer");
  ASSERT_NE(prefer, headers[0].end());
  // The mapping ignores the timeZone text and reads every time as UTC, so it depends on this
  // header being sent.
  EXPECT_EQ(prefer->second, "outlook.timezone=\"UTC\"");
}

TEST_F(GraphProviderTest, AnAnswerPastTheCapIsRefusedByTheClient) {
  MsGraphProvider provider(secrets_, settings_);
  // The spaces alone fill the cap and the JSON around them goes past it: 12 bytes over for the
  // events body. Whitespace keeps the body valid JSON, so size is the only reason to refuse it.
  const std::string filler(kMaxApiBodyBytes, ' ');
  services_.with(FakeService::Microsoft, [&](auto& a) { return a.events_body = R"({"value":[])" + filler + "}"; });
  EXPECT_EQ(provider.events_for_day(day("2025-03-10")).error().describe(),
            "list Graph calendar view: the body is larger than 32 MiB");
  services_.with(FakeService::Microsoft, [&](auto& a) { return a.label_body = R"({"mail":"p@example.org")" + filler + "}"; });
  EXPECT_EQ(provider.account_label().error().describe(), "fetch Graph profile: the body is larger than 32 MiB");
}

TEST_F(GraphProviderTest, FailuresAndLabels) {
  MsGraphProvider provider(secrets_, settings_);
  // The status applies to the event list alone; the label requests below still succeed while it is
  // set.
  services_.with(FakeService::Microsoft, [](auto& a) {
    a.events_status = 503;
    return 0;
  });
  // A status error is itself the outermost message, without the "list Graph calendar view" step
  // that a failed transfer carries.
  EXPECT_EQ(provider.events_for_day(day("2025-03-10")).error().message(), "HTTP status 503 Service Unavailable");
  struct Case {
    const char* body;
    const char* label;
  };
  // The principal name is used only when mail is absent. A null mail gives the generic label even
  // with a principal name beside it, and an empty mail is kept as an empty label.
  for (const Case& c : {Case{R"({"mail":"p@example.org","userPrincipalName":"p@example.com"})", "p@example.org"},
                        Case{R"({"mail":null,"userPrincipalName":"p@example.com"})", "Microsoft 365"},
                        Case{R"({"userPrincipalName":"p@example.com"})", "p@example.com"},
                        Case{R"({"mail":""})", ""}, Case{R"({"id":"1"})", "Microsoft 365"}}) {
    // One provider must return a new label for each body, so a label remembered from an earlier
    // call would fail here.
    services_.with(FakeService::Microsoft, [&](auto& a) { return a.label_body = c.body; });
    auto label = provider.account_label();
    ASSERT_TRUE(label) << c.body << ": " << label.error().describe();
    EXPECT_EQ(*label, c.label) << c.body;
  }
  auto unreachable = services_.trust();
  // Every route now leads to port 1, where normally nothing listens, so connecting fails before
  // any HTTP status exists.
  for (auto& route : unreachable.routes) route.to_port = 1;
  // Replaces the fixture's seam after the provider was built, so this relies on the provider using
  // the seam in force when it makes a request.
  testing::ScopedSeam seam(unreachable);
  // message() gives only the step that failed; describe() would add the cause after a colon.
  EXPECT_EQ(provider.events_for_day(day("2025-03-10")).error().message(), "list Graph calendar view");
  EXPECT_EQ(provider.account_label().error().message(), "fetch Graph profile");
}

}  // namespace
}  // namespace nimbrel::calendar::msgraph
