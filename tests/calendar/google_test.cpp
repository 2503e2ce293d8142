// The Google Calendar source: answers of the events list mapped to events (a table), and the
// source against the fake Calendar API (requests, label, errors).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "calendar/google.hpp"
#include "calendar/web_api.hpp"
#include "tests/support/fake_calendar_services.hpp"
#include "tests/support/fake_secret_store.hpp"
#include "tests/support/temp_env.hpp"

namespace nimbrel::calendar::google {
namespace {

using ::testing::HasSubstr;
using testing::FakeService;

// The defaults describe a timed event, neither declined nor cancelled, with Hold as its evidence.
// Rows fill the fields by position, so one that expects Meeting has to spell out the three flags
// before it. The provider is not here because it is the same for each row.
struct Expect {
  std::string id, title, start, end;
  bool all_day = false, declined = false, cancelled = false;
  MeetingEvidence evidence = MeetingEvidence::Hold;
};

// Maps a page that is expected to be readable. A refused page is recorded as a test failure and
// comes back as an empty list, so the caller can go on; tests that expect a refusal call
// map_events themselves.
std::vector<CalendarEvent> map(const std::string& page) {
  auto events = map_events(json_fields::Json::parse(page));
  // EXPECT and not ASSERT, because GoogleTest's fatal assertions can only return from a void
  // function. The streamed text is evaluated only on failure, so error() is not touched when there
  // are events.
  EXPECT_TRUE(events) << events.error().describe();
  return events ? *events : std::vector<CalendarEvent>{};
}

TEST(GoogleMapping, ItemsToEvents) {
  testing::ScopedEnv tz("TZ", "Europe/Berlin");  // +01:00 in early March
  struct Case {
    const char* name;
    std::string item;
    // Empty means the item is left out of the result without failing the page.
    std::optional<Expect> event;
  };
  // For the evidence, people are counted by address: in row j the room and the attendee without an
  // email drop out, which leaves the organizer alone and the event a Hold, while in row k the
  // organizer and one guest make two and so a Meeting. Rows l and m have no people at all and
  // become meetings through a link. Row c shows the time conversion: 09:00-05:00 is 14:00Z, so
  // 15:00+01:00 in Berlin.
  const std::vector<Case> cases = {
      {"a date-only event runs from local midnight to local midnight",
       R"({"id":"a","summary":"Offsite","start":{"date":"2025-03-10"},"end":{"date":"2025-03-11"}})",
       Expect{"a", "Offsite", "2025-03-10T00:00:00+01:00", "2025-03-11T00:00:00+01:00", true}},
      {"dateTime wins over date",
       R"({"id":"b","start":{"dateTime":"2025-03-10T09:00:00+01:00","date":"2025-03-10"},"end":{"dateTime":"2025-03-10T10:00:00+01:00"}})",
       Expect{"b", "", "2025-03-10T09:00:00+01:00", "2025-03-10T10:00:00+01:00"}},
      {"another offset is the same instant in local time",
       R"({"id":"c","summary":null,"start":{"dateTime":"2025-03-10T09:00:00-05:00"},"end":{"dateTime":"2025-03-10T14:30:00Z"}})",
       Expect{"c", "", "2025-03-10T15:00:00+01:00", "2025-03-10T15:30:00+01:00"}},
      {"no start", R"({"id":"d","end":{"dateTime":"2025-03-10T10:00:00Z"}})", std::nullopt},
      {"empty start and end", R"({"id":"e","start":{},"end":{}})", std::nullopt},
      {"cancelled, exactly",
       R"({"id":"f","status":"cancelled","start":{"date":"2025-03-10"},"end":{"date":"2025-03-11"}})",
       Expect{"f", "", "2025-03-10T00:00:00+01:00", "2025-03-11T00:00:00+01:00", true, false, true}},
      {"a status in other letter case is not cancelled",
       R"({"id":"g","status":"Cancelled","start":{"date":"2025-03-10"},"end":{"date":"2025-03-11"}})",
       Expect{"g", "", "2025-03-10T00:00:00+01:00", "2025-03-11T00:00:00+01:00", true}},
      {"declined by the user; two people make a meeting",
       R"({"id":"h","start":{"dateTime":"2025-03-10T09:00:00Z"},"end":{"dateTime":"2025-03-10T10:00:00Z"},
           "attendees":[{"email":"me@x.org","self":true,"responseStatus":"declined"},{"email":"you@x.org"}]})",
       Expect{"h", "", "2025-03-10T10:00:00+01:00", "2025-03-10T11:00:00+01:00", false, true, false,
              MeetingEvidence::Meeting}},
      {"another attendee's refusal is not the user's",
       R"({"id":"i","start":{"dateTime":"2025-03-10T09:00:00Z"},"end":{"dateTime":"2025-03-10T10:00:00Z"},
           "attendees":[{"email":"me@x.org","self":false,"responseStatus":"declined"},{"email":"you@x.org"}]})",
       Expect{"i", "", "2025-03-10T10:00:00+01:00", "2025-03-10T11:00:00+01:00", false, false, false,
              MeetingEvidence::Meeting}},
      {"rooms and attendees without an address do not count as people",
       R"({"id":"j","organizer":{"email":"me@x.org"},"start":{"dateTime":"2025-03-10T09:00:00Z"},"end":{"dateTime":"2025-03-10T10:00:00Z"},
           "attendees":[{"email":"room@resource.calendar.google.com","resource":true},{"responseStatus":"accepted"}]})",
       Expect{"j", "", "2025-03-10T10:00:00+01:00", "2025-03-10T11:00:00+01:00"}},
      {"the organizer and one guest make a meeting",
       R"({"id":"k","organizer":{"email":"me@x.org"},"start":{"dateTime":"2025-03-10T09:00:00Z"},"end":{"dateTime":"2025-03-10T10:00:00Z"},
           "attendees":[{"email":"you@x.org"}]})",
       Expect{"k", "", "2025-03-10T10:00:00+01:00", "2025-03-10T11:00:00+01:00", false, false, false,
              MeetingEvidence::Meeting}},
      {"a Meet link alone makes a meeting",
       R"({"id":"l","summary":"Sync","hangoutLink":"https://meet.google.com/abc-defg-hij","start":{"dateTime":"2025-03-10T09:00:00Z"},"end":{"dateTime":"2025-03-10T10:00:00Z"}})",
       Expect{"l", "Sync", "2025-03-10T10:00:00+01:00", "2025-03-10T11:00:00+01:00", false, false, false,
              MeetingEvidence::Meeting}},
      {"the conference data's entry points are read",
       R"({"id":"m","start":{"dateTime":"2025-03-10T09:00:00Z"},"end":{"dateTime":"2025-03-10T10:00:00Z"},
           "conferenceData":{"entryPoints":[{"entryPointType":"video","uri":"https://example.zoom.us/j/123"}]}})",
       Expect{"m", "", "2025-03-10T10:00:00+01:00", "2025-03-10T11:00:00+01:00", false, false, false,
              MeetingEvidence::Meeting}},
  };
  for (const Case& c : cases) {
    // Adds the row's name to failures in this pass of the loop, since the comparisons below do not
    // say which item they belong to.
    SCOPED_TRACE(c.name);
    auto events = map(R"({"kind":"calendar#events","items":[)" + c.item + "]}");
    // For a dropped item the empty list is the whole check; there is no event to compare.
    if (!c.event) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    // Fatal, because the next line takes the first element.
    ASSERT_EQ(events.size(), 1u);
    const CalendarEvent& e = events[0];
    EXPECT_EQ(e.provider, ProviderKind::Google);
    EXPECT_EQ(e.id, c.event->id);
    EXPECT_EQ(e.title, c.event->title);
    EXPECT_EQ(format_rfc3339(e.start), c.event->start);
    EXPECT_EQ(format_rfc3339(e.end), c.event->end);
    EXPECT_EQ(e.all_day, c.event->all_day);
    EXPECT_EQ(e.declined, c.event->declined);
    EXPECT_EQ(e.cancelled, c.event->cancelled);
    EXPECT_EQ(e.evidence, c.event->evidence);
  }
}

TEST(GoogleMapping, PagesKeepTheirOrderAndAMalformedItemFailsTheDay) {
  testing::ScopedEnv tz("TZ", "Europe/Berlin");
  // A page without items is an empty day, not an error; the last check of this test shows that
  // items of the wrong type is one.
  EXPECT_TRUE(map(R"({})").empty());
  EXPECT_TRUE(map(R"({"items":[]})").empty());
  // The 11:00 event comes before the 08:00 one and stays there: mapping does not sort. The item
  // with an empty start drops out between them without disturbing either.
  auto events = map(R"({"items":[
      {"id":"2","start":{"dateTime":"2025-03-10T11:00:00Z"},"end":{"dateTime":"2025-03-10T12:00:00Z"}},
      {"id":"skipped","start":{}},
      {"id":"1","start":{"dateTime":"2025-03-10T08:00:00Z"},"end":{"dateTime":"2025-03-10T09:00:00Z"}}]})");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].id, "2");
  EXPECT_EQ(events[1].id, "1");

  // A missing id, a time or date that cannot be read (30 February among them) and a field of the
  // wrong type each refuse the page. The items with bad attendees or a numeric summary have no
  // start either, so being one that would be skipped does not excuse an item from the type checks.
  for (const char* item : {R"({"summary":"no id","start":{"date":"2025-03-10"},"end":{"date":"2025-03-11"}})",
                           R"({"id":"x","start":{"dateTime":"10 March"},"end":{"date":"2025-03-11"}})",
                           R"({"id":"x","start":{"date":"2025-02-30"},"end":{"date":"2025-03-11"}})",
                           R"({"id":"x","attendees":null})", R"({"id":"x","attendees":[{"self":null}]})",
                           R"({"id":"x","summary":5})", R"({"id":"x","start":"2025-03-10"})"}) {
    // A good item goes first, so the refusal below shows that one bad item costs the whole page
    // and not just itself.
    auto page = json_fields::Json::parse(std::string(R"({"items":[{"id":"ok","start":{"date":"2025-03-10"},"end":{"date":"2025-03-11"}},)") +
                                         item + "]}");
    auto result = map_events(page);
    ASSERT_FALSE(result) << item;
    EXPECT_EQ(result.error().message(), "decode the response body") << item;
  }
  EXPECT_FALSE(map_events(json_fields::Json::parse(R"({"items":{}})")));
}

// Members are built in the order declared and destroyed in reverse, and the order matters: the
// seam and the settings are both made from services_, so it has to come before them and outlive
// them. The zone is set first and restored last.
class GoogleProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A provider starts with only this refresh token and has to trade it for an access token
    // before its first request.
    secrets_->set_item(kGoogleAccount, services_.issue_refresh_token(FakeService::Google));
  }
  // Sets what the fake events list returns from now on. The status goes back to 200 unless one is
  // given, so a call after a failure also ends that failure.
  void answer(std::string body, int status = 200) {
    services_.with(FakeService::Google, [&](auto& a) {
      a.events_body = std::move(body);
      a.events_status = status;
      return 0;
    });
  }

  testing::ScopedEnv tz_{"TZ", "Europe/Berlin"};
  testing::FakeCalendarServices services_;
  testing::ScopedSeam seam_{services_.trust()};
  std::shared_ptr<testing::FakeSecretStore> secrets_ = std::make_shared<testing::FakeSecretStore>();
  oauth::ProviderSettings settings_ = services_.settings(FakeService::Google);
};

TEST_F(GoogleProviderTest, AsksForTheLocalDayOnceAndReadsTheFirstPageOnly) {
  std::string items;
  // 250 items is exactly the maxResults that the request asks for, so the page is full and its
  // nextPageToken would tempt a paging client into a second request.
  for (int i = 0; i < 250; ++i)
    items += std::string(i ? "," : "") + R"({"id":"e)" + std::to_string(i) +
             R"(","start":{"dateTime":"2025-03-10T09:00:00Z"},"end":{"dateTime":"2025-03-10T10:00:00Z"}})";
  answer(R"({"items":[)" + items + R"(],"nextPageToken":"more"})");
  GoogleProvider provider(secrets_, settings_);
  EXPECT_EQ(provider.kind(), ProviderKind::Google);
  auto events = provider.events_for_day(parse_day("2025-03-10").value());
  ASSERT_TRUE(events) << events.error().describe();
  EXPECT_EQ(events->size(), 250u);
  // Copied before the second day is read, so it holds the requests of the first day alone.
  auto targets = services_.with(FakeService::Google, [](auto& a) { return a.events_targets; });
  ASSERT_EQ(targets.size(), 1u);  // no paging
  // The window runs from local midnight to the next local midnight, each with its offset. The plus
  // sign has to be escaped as %2B, since a bare one in a query is commonly read as a space.
  EXPECT_EQ(targets[0],
            "/calendar/v3/calendars/primary/events?timeMin=2025-03-10T00%3A00%3A00%2B01%3A00"
            "&timeMax=2025-03-11T00%3A00%3A00%2B01%3A00&singleEvents=true&maxResults=250");
  // The token came from one refresh and is reused for the next day.
  ASSERT_TRUE(provider.events_for_day(parse_day("2025-03-11").value()));
  // Two days were read by now, so a count of 1 means the second used the token already held.
  EXPECT_EQ(services_.with(FakeService::Google, [](auto& a) { return a.refreshes; }), 1);
}

// One provider goes through the first three failures on purpose: its first call leaves it holding
// an access token, which is the one that expires later.
TEST_F(GoogleProviderTest, FailuresEndTheDayWithTheirOwnMessages) {
  GoogleProvider provider(secrets_, settings_);
  answer(R"({"error":{"code":500}})", 500);
  auto failed = provider.events_for_day(parse_day("2025-03-10").value());
  ASSERT_FALSE(failed);
  // The body is valid JSON here, so the status is what decides the error.
  EXPECT_EQ(failed.error().message(), "HTTP status 500 Internal Server Error");
  answer("not json");
  EXPECT_EQ(provider.events_for_day(parse_day("2025-03-10").value()).error().message(), "decode the response body");
  // A token the service no longer takes surfaces as the status; the cache is not cleared.
  answer(R"({"items":[]})");
  // Only the service forgets the token; the provider still holds it and sends it again.
  services_.expire_access_tokens(FakeService::Google);
  EXPECT_EQ(provider.events_for_day(parse_day("2025-03-10").value()).error().message(),
            "HTTP status 401 Unauthorized");
  // Nothing in the keychain: the token's own error.
  ASSERT_TRUE(secrets_->forget_secret(kGoogleAccount));
  // A new provider is needed because the first one still holds an access token and would not show
  // what an empty store does.
  GoogleProvider unconnected(secrets_, settings_);
  EXPECT_EQ(unconnected.events_for_day(parse_day("2025-03-10").value()).error().message(),
            "not connected: no refresh token stored");
}

TEST_F(GoogleProviderTest, AnAnswerPastTheCapIsRefusedByTheClient) {
  GoogleProvider provider(secrets_, settings_);
  // Spaces between JSON tokens are allowed, so the padded bodies stay valid and only their size
  // can be refused. The filler alone is as long as the cap; the text around it takes the body
  // over, by 12 bytes for the events list.
  const std::string filler(kMaxApiBodyBytes, ' ');
  answer(R"({"items":[])" + filler + "}");
  EXPECT_EQ(provider.events_for_day(parse_day("2025-03-10").value()).error().describe(),
            "list Google Calendar events: the body is larger than 32 MiB");
  // The id would make a good label, so getting an error shows that the cap also holds for this
  // request.
  services_.with(FakeService::Google, [&](auto& a) { return a.label_body = R"({"id":"p@example.com")" + filler + "}"; });
  EXPECT_EQ(provider.account_label().error().describe(), "fetch primary calendar: the body is larger than 32 MiB");
}

TEST_F(GoogleProviderTest, CannotReachTheService) {
  GoogleProvider provider(secrets_, settings_);
  // Fetching the label while the service can be reached means the later calls need no refresh, so
  // they fail at their own request and not at the token's.
  ASSERT_TRUE(provider.account_label());  // a token in the cache
  auto unreachable = services_.trust();
  for (auto& route : unreachable.routes) route.to_port = 1;  // nothing listens there
  // Takes the place of the fixture's seam until the test ends. As a local it is destroyed before
  // the fixture's members, so the two come off in the reverse of the order they were put on.
  testing::ScopedSeam seam(unreachable);
  // Without an answer the message names the request that failed, not a status or a decoding error.
  EXPECT_EQ(provider.events_for_day(parse_day("2025-03-10").value()).error().message(), "list Google Calendar events");
  EXPECT_EQ(provider.account_label().error().message(), "fetch primary calendar");
}

TEST_F(GoogleProviderTest, LabelIsThePrimaryCalendarsId) {
  GoogleProvider provider(secrets_, settings_);
  struct Case {
    const char* body;
    const char* label;
  };
  // An id that is a string is taken as it is, even when empty. A missing id, a number or a body
  // that is not an object falls back to "Google Calendar" without an error.
  for (const Case& c : {Case{R"({"id":"person@example.com"})", "person@example.com"}, Case{R"({"id":""})", ""},
                        Case{R"({"summary":"x"})", "Google Calendar"}, Case{R"({"id":7})", "Google Calendar"},
                        Case{R"([1])", "Google Calendar"}}) {
    // The same provider gives a different label for each body, so the label is fetched anew on
    // each call.
    services_.with(FakeService::Google, [&](auto& a) { return a.label_body = c.body; });
    auto label = provider.account_label();
    ASSERT_TRUE(label) << c.body << ": " << label.error().describe();
    EXPECT_EQ(*label, c.label) << c.body;
  }
  // The fallback covers only JSON that parses; a body that is cut short is an error.
  services_.with(FakeService::Google, [&](auto& a) { return a.label_body = "{"; });
  EXPECT_EQ(provider.account_label().error().message(), "decode the response body");
}

}  // namespace
}  // namespace nimbrel::calendar::google
