// The calendar commands through the dispatcher: the account list, connects (cancelling, the
// browser, reconnecting), disconnects, the day's events with their background refresh, an
// immediate sync and the pending meetings, with their events and failure texts.
#include <gtest/gtest.h>

#include <chrono>
#include <format>
#include <thread>

#include "calendar/connect.hpp"
#include "calendar/engine.hpp"
#include "commands/time_args.hpp"
#include "store/store.hpp"
#include "tests/support/calendar_fixture.hpp"
#include "tests/support/command_fixture.hpp"
#include "tests/support/fake_account_services.hpp"

using namespace std::chrono;
using nlohmann::json;
using nimbrel::LocalTime;
using nimbrel::calendar::CalendarEvent;
using nimbrel::calendar::MeetingEvidence;
using nimbrel::calendar::ProviderKind;

namespace {

// Drives the calendar commands through a dispatcher whose state holds a disk-cached engine, fake
// account services and a temporary store. After a command the tests compare its answer or error
// text, the events sent to the app, and what reached the settings, the keychain or the engine.
// Work that outlives an answer needs its own ordering: start() leaves a connect waiting while
// other commands run, and drain() must come before checks on what a background refresh did. The
// fakes are shared with the state, so a test can change their behaviour between two commands.
std::string accounts_text(const std::string& rows) { return "[" + rows + "]"; }
// Rows come in a fixed order, whatever is stored: apple 0, google 1, microsoft 2, ics 3. Other
// tests index answers by it, and an exact text comparison also pins the order of the keys.
constexpr auto kNoAccounts =
    R"([{"provider":"apple","connected":false,"label":null,"enabled":true},)"
    R"({"provider":"google","connected":false,"label":null,"enabled":true},)"
    R"({"provider":"microsoft","connected":false,"label":null,"enabled":true},)"
    R"({"provider":"ics","connected":false,"label":null,"enabled":true}])";

class CalendarCommands : public nimbrel::testing::CommandFixture {
 protected:
  // The member initialisers run before this body, so TZ is already set and the fake services exist
  // when the engine and store are made.
  CalendarCommands() {
    state->calendar = nimbrel::calendar::engine::Engine::with_disk_cache(state->app_dir);
    state->calendar_services = services;
    state->store = nimbrel::Store::create(tmp.path() / "meetings");
  }

  // Starts a command without waiting for its answer.
  std::future<std::expected<json, std::string>> start(const std::string& name, const json& args) {
    // Shared because the callback can outlive this function, and a promise cannot be copied into
    // it. Errors travel as values, so get() returns them and does not throw.
    auto promise = std::make_shared<std::promise<std::expected<json, std::string>>>();
    auto future = promise->get_future();
    dispatcher->handle(name, args, [promise](auto answer) {
      if (answer) promise->set_value(json(answer->json()));
      else promise->set_value(std::unexpected(answer.error()));
    });
    return future;
  }

  // Waits for every task on the pool (background refreshes included): a new pool replaces it.
  void drain() {
    // The dispatcher was handed the pool as well, so it goes first; resetting the pool alone might
    // not drop the last reference, and nothing would be waited for. State and app stay, so the
    // cache and recorded events carry over.
    dispatcher.reset();
    pool.reset();
    pool = std::make_shared<nimbrel::TaskPool>();
    dispatcher = std::make_unique<nimbrel::commands::Dispatcher>(state, app, pool,
                                                                nimbrel::commands::machine_services());
  }

  std::vector<std::string> event_names() const {
    std::vector<std::string> names;
    for (const auto& [name, payload] : app->events()) names.push_back(name);
    return names;
  }

  // Reads the file again and not the settings in memory, which shows whether a command really
  // saved. A failed load also gives an empty list.
  std::vector<nimbrel::CalendarAccount> stored_accounts() {
    auto loaded = nimbrel::Config::load(state->app_dir);
    return loaded ? loaded->calendar_accounts : std::vector<nimbrel::CalendarAccount>{};
  }

  // Changes the settings in memory only; these accounts reach the file when some command saves.
  void add_accounts(std::vector<nimbrel::CalendarAccount> accounts) {
    state->config.lock()->calendar_accounts = std::move(accounts);
  }

  // Builds a Google event that counts as a meeting. The end is worked out in UTC and then made
  // local: a start at 09:00 with 30min ends at 09:30.
  CalendarEvent event(std::string id, LocalTime start, minutes length, std::string title = "Planning") {
    CalendarEvent e;
    e.provider = ProviderKind::Google;
    e.id = std::move(id);
    e.title = std::move(title);
    e.start = start;
    e.end = LocalTime::from_utc(start.utc + length);
    e.evidence = MeetingEvidence::Meeting;
    return e;
  }

  nimbrel::testing::ScopedEnv tz{"TZ", calendar_test::noon_zone()};
  // The state holds the same object, so a test can steer the services and inspect the keychain
  // after a command has run.
  std::shared_ptr<nimbrel::testing::FakeAccountServices> services =
      std::make_shared<nimbrel::testing::FakeAccountServices>();
};

TEST_F(CalendarCommands, AccountListWithNothingStoredHasFourRows) {
  EXPECT_EQ(ok_text("calendar_list_accounts"), kNoAccounts);
  EXPECT_TRUE(app->events().empty());
}

TEST_F(CalendarCommands, ConnectStoresTheAccountAtTheEndEnabledWithTheNewLabel) {
  // The old Google entry is first, disabled and differently labelled, so an edit in place would
  // show up in the order, the flag or the label.
  add_accounts({{"google", "old@example.test", false}, {"ics", "Feed", true}});
  services->set_label(ProviderKind::Google, "me@example.test");
  // The ics row has its label from the settings but is not connected: a stored account alone, with
  // no provider in the engine, does not count as a connection.
  const std::string expected = accounts_text(
      R"({"provider":"apple","connected":false,"label":null,"enabled":true},)"
      R"({"provider":"google","connected":true,"label":"me@example.test","enabled":true},)"
      R"({"provider":"microsoft","connected":false,"label":null,"enabled":true},)"
      R"({"provider":"ics","connected":false,"label":"Feed","enabled":true})");
  EXPECT_EQ(ok_text("calendar_connect", {{"provider", "google"}}), expected);
  EXPECT_EQ(app->opened(), std::vector<std::string>{"https://sign-in.test/google"});
  const std::vector<nimbrel::CalendarAccount> accounts{{"ics", "Feed", true}, {"google", "me@example.test", true}};
  // The feed entry existed only in memory before, so finding it in the file shows that connecting
  // saves the whole list.
  EXPECT_EQ(stored_accounts(), accounts);
  ASSERT_EQ(app->events().size(), 1u);
  EXPECT_EQ(app->events()[0].first, "calendar:status");
  EXPECT_EQ(app->events()[0].second, json::parse(expected));
  // A finished connect leaves no flag behind for a later cancel to raise.
  EXPECT_EQ(*state->connect_cancel.lock(), nullptr);
}

TEST_F(CalendarCommands, FailuresAnswerTheirTextAndChangeNothing) {
  // Only the microsoft case gets as far as the browser; the other rows fail before or without it.
  app->fail_opener("no browser here");
  struct Case {
    std::string name;
    json args;
    std::string answer;
  };
  // Provider names are case-sensitive, so "Google" is unknown, while "ics" is known but refused by
  // this command. The webcal link passes the scheme check and fails a step later, at the fetch.
  // The date's text is taken from date_arg itself, so the case follows the parser's wording.
  const std::vector<Case> cases = {
      {"calendar_connect", {{"provider", "Google"}}, "unknown provider: Google"},
      {"calendar_disconnect", {{"provider", "outlook"}}, "unknown provider: outlook"},
      {"calendar_connect", {{"provider", "ics"}}, "ICS connects via calendar_connect_ics"},
      {"calendar_connect", {{"provider", "microsoft"}}, "open browser: no browser here"},
      {"calendar_connect_ics", {{"url", "http://cal.test/a.ics"}},
       "the calendar link must start with https:// or webcal://"},
      {"calendar_connect_ics", {{"url", "webcal://cal.test/a.ics"}}, "fetch ICS feed"},
      {"calendar_list_events", {{"date", "2025-13-01"}},
       nimbrel::commands::date_arg("2025-13-01").error().message()},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.name, c.args), c.answer) << c.name << " " << c.args.dump();
  EXPECT_EQ(ok_text("calendar_list_accounts"), kNoAccounts);
  EXPECT_TRUE(app->events().empty());
  for (auto account : {"calendar.google", "calendar.microsoft", "calendar.ics"})
    EXPECT_EQ(services->keychain.item(account), std::nullopt) << account;
  // No failure wrote the settings, not even as an empty list.
  EXPECT_FALSE(std::filesystem::exists(state->app_dir / "config.json"));
}

TEST_F(CalendarCommands, NewerConnectCancelsTheWaitingOneAndKeepsItsOwnFlag) {
  services->hold_sign_in();
  auto first = start("calendar_connect", {{"provider", "google"}});
  // Without this wait the flag might be read before the connect has put it in the state.
  services->wait_for_sign_ins(1);
  // Keeps a copy of the pointer, so this flag can still be compared and read once the state holds
  // another.
  const auto first_flag = *state->connect_cancel.lock();
  ASSERT_NE(first_flag, nullptr);

  // A provider text that is not a name fails before touching the running connect.
  EXPECT_EQ(failure("calendar_connect", {{"provider", "Microsoft"}}), "unknown provider: Microsoft");
  EXPECT_EQ(*state->connect_cancel.lock(), first_flag);
  EXPECT_FALSE(first_flag->load());

  auto second = start("calendar_connect", {{"provider", "microsoft"}});
  // Sign-ins are still held here, so the first connect can only end by being cancelled. Its answer
  // arrives before the second is let through.
  EXPECT_EQ(first.get(), std::unexpected(std::string("connect cancelled")));
  // Read after the first connect has answered: its clean-up must not clear the slot that now
  // belongs to the second.
  const auto second_flag = *state->connect_cancel.lock();
  EXPECT_NE(second_flag, nullptr);
  EXPECT_NE(second_flag, first_flag);

  services->let_through();
  ASSERT_TRUE(second.get());
  EXPECT_EQ(*state->connect_cancel.lock(), nullptr);
  // The second flag was dropped without ever being raised, so the connect ended by finishing.
  EXPECT_FALSE(second_flag->load());
  const std::vector<nimbrel::CalendarAccount> accounts{{"microsoft", "Microsoft 365", true}};
  EXPECT_EQ(stored_accounts(), accounts);
  EXPECT_FALSE(state->calendar->has_provider(ProviderKind::Google));
}

TEST_F(CalendarCommands, CancelEndsTheWaitingConnectAndIsHarmlessOtherwise) {
  // With no connect waiting, a cancel still succeeds.
  EXPECT_EQ(ok_text("calendar_connect_cancel"), "null");
  services->hold_sign_in();
  auto waiting = start("calendar_connect", {{"provider", "google"}});
  services->wait_for_sign_ins(1);
  EXPECT_EQ(ok_text("calendar_connect_cancel"), "null");
  // Checked before the connect's answer is awaited: the slot is empty as soon as the cancel has
  // answered.
  EXPECT_EQ(*state->connect_cancel.lock(), nullptr);
  EXPECT_EQ(waiting.get(), std::unexpected(std::string("connect cancelled")));
  EXPECT_TRUE(app->events().empty());
  EXPECT_TRUE(stored_accounts().empty());
}

TEST_F(CalendarCommands, FeedConnectAndDisconnect) {
  // The feed carries no calendar name, so the label falls back to the link's host, cal.test.
  services->set_feed("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//EN\r\nEND:VCALENDAR\r\n");
  // The spaces around the link are trimmed and webcal becomes https, as the keychain entry below
  // shows.
  auto connected = invoke("calendar_connect_ics", {{"url", " webcal://cal.test/team.ics "}});
  ASSERT_TRUE(connected) << connected.error();
  EXPECT_EQ((*connected)[3], json::parse(R"({"provider":"ics","connected":true,"label":"cal.test","enabled":true})"));
  EXPECT_EQ(services->keychain.item("calendar.ics"), "https://cal.test/team.ics");

  EXPECT_EQ(ok_text("calendar_disconnect", {{"provider", "ics"}}), kNoAccounts);
  EXPECT_EQ(services->keychain.item("calendar.ics"), std::nullopt);
  EXPECT_TRUE(stored_accounts().empty());
  EXPECT_EQ(event_names(), (std::vector<std::string>{"calendar:status", "calendar:status"}));
  EXPECT_EQ(app->events()[1].second, json::parse(kNoAccounts));
}

TEST_F(CalendarCommands, DisconnectWhoseSecretStaysKeepsTheAccount) {
  ASSERT_TRUE(invoke("calendar_connect", {{"provider", "google"}}));
  services->keychain.fail_forget(true);
  EXPECT_EQ(failure("calendar_disconnect", {{"provider", "google"}}), "delete secret from keychain");
  // The command fails part-way: the provider has left the engine, but the account stays in the
  // settings and no second status event is sent.
  EXPECT_FALSE(state->calendar->has_provider(ProviderKind::Google));
  EXPECT_EQ(stored_accounts().size(), 1u);
  EXPECT_EQ(event_names(), std::vector<std::string>{"calendar:status"});
}

TEST_F(CalendarCommands, UnsavedSettingsFailTheConnectButKeepTheAccountInMemory) {
  // A folder where the settings' temporary file should be: the save fails.
  std::filesystem::create_directories(state->app_dir / "config.json.tmp" / "x");
  auto r = invoke("calendar_connect", {{"provider", "apple"}});
  ASSERT_FALSE(r);
  // The text depends on the system's error, so only its presence is checked.
  EXPECT_FALSE(r.error().empty());
  EXPECT_TRUE(state->calendar->has_provider(ProviderKind::Apple));
  const std::vector<nimbrel::CalendarAccount> accounts{{"apple", "Desktop calendar", true}};
  // Compared in memory, since the file could not be written.
  EXPECT_EQ(state->config.lock()->calendar_accounts, accounts);
  EXPECT_TRUE(app->events().empty());
}

TEST_F(CalendarCommands, ListEventsAnswersFromTheCacheAndRefreshesBehind) {
  ASSERT_TRUE(invoke("calendar_connect", {{"provider", "google"}}));
  auto google = services->source(ProviderKind::Google);
  // Flooring to days gives local midnight, so adding 9h or 11h places an event at that hour of
  // tomorrow.
  const local_days tomorrow = floor<days>(LocalTime::now().local()) + days(1);
  const year_month_day date{tomorrow};
  const std::string key = nimbrel::format_day(date);
  const auto a = event("a", LocalTime::from_local(tomorrow + 9h), 30min);
  const auto b = event("b", LocalTime::from_local(tomorrow + 11h), 30min);
  // Given latest first, so the answer below shows that the day is sorted by start.
  google->set_events(date, {b, a});
  const json first = invoke("calendar_list_events", {{"date", key}}).value();
  EXPECT_EQ(first, json::array({json(nimbrel::calendar::to_json(a)), json(nimbrel::calendar::to_json(b))}));
  drain();
  // A day not yet cached is fetched for the answer itself, with no refresh behind it: one call in
  // all.
  EXPECT_EQ(google->calls(), 1);

  // Cached: answered from the cache, then fetched again behind; the page hears of it only when
  // the events changed.
  EXPECT_EQ(invoke("calendar_list_events", {{"date", key}}).value(), first);
  drain();
  EXPECT_EQ(google->calls(), 2);
  EXPECT_EQ(event_names(), std::vector<std::string>{"calendar:status"});

  google->set_events(date, {a});
  // The source now has only one event, but the answer is still the cached pair; the refresh behind
  // it stores the change and sends the day's key.
  EXPECT_EQ(invoke("calendar_list_events", {{"date", key}}).value(), first);
  drain();
  EXPECT_EQ(event_names(), (std::vector<std::string>{"calendar:status", "calendar:events"}));
  EXPECT_EQ(app->events().back().second, key);

  // A failing source leaves the cached day as it was: nothing to tell.
  google->fail_with("list Google Calendar events");
  EXPECT_EQ(invoke("calendar_list_events", {{"date", key}}).value().size(), 1u);
  drain();
  EXPECT_EQ(app->events().size(), 2u);
}

// A source's title in Latin-1 is answered with U+FFFD; a source that throws has failed as one
// that reports an error: the answer is the engine's own text, never the library's.
TEST_F(CalendarCommands, ListEventsOfASourceThatGivesBytesThatAreNotUtf8OrThrows) {
  ASSERT_TRUE(invoke("calendar_connect", {{"provider", "google"}}));
  auto google = services->source(ProviderKind::Google);
  const local_days tomorrow = floor<days>(LocalTime::now().local()) + days(1);
  // A lone 0xE9 opens a UTF-8 sequence that never continues, so that single byte becomes one
  // U+FFFD.
  google->set_events(year_month_day{tomorrow}, {event("m", LocalTime::from_local(tomorrow + 9h), 30min, "Caf\xe9")});
  const auto listed = invoke("calendar_list_events", {{"date", nimbrel::format_day(year_month_day{tomorrow})}});
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["title"], "Caf\uFFFD");
  drain();

  google->throw_with("[json.exception.type_error.316] invalid UTF-8 byte: 0xE9");
  // A day that is not cached yet; for tomorrow the cache would answer and hide the failure.
  const std::string later = nimbrel::format_day(year_month_day{tomorrow + days(1)});
  const auto failed = invoke("calendar_list_events", {{"date", later}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "all calendar providers failed for " + later);
}

TEST_F(CalendarCommands, SyncNowRunsAPassWithAutomaticSpansOffAndPendingIsSaved) {
  ASSERT_TRUE(invoke("calendar_connect", {{"provider", "google"}}));
  // The meeting is offered as pending because automatic spans are off, so the test stops here if
  // that default differs.
  ASSERT_FALSE(state->config.lock()->calendar_auto_spans);
  const auto now = LocalTime::now();
  // The meeting runs from ten minutes ago to thirty minutes ahead, and the text stored at five
  // minutes ago falls inside it.
  auto meeting = event("m1", LocalTime::from_utc(now.utc - 10min), 40min, "Design review");
  services->source(ProviderKind::Google)->set_events(now.date(), {meeting});
  ASSERT_TRUE(state->store->append(LocalTime::from_utc(now.utc - 5min), 2000, "let us begin", std::nullopt));

  EXPECT_EQ(ok_text("calendar_sync_now"), "null");
  ASSERT_EQ(event_names(), (std::vector<std::string>{"calendar:status", "calendar:pending"}));
  const json pending = app->events().back().second;
  ASSERT_EQ(pending.size(), 1u);
  // The engine's key joins provider and event id, and saving or discarding takes this form.
  EXPECT_EQ(pending[0]["event_id"], "google:m1");
  EXPECT_EQ(pending[0]["title"], "Design review");
  EXPECT_EQ(invoke("calendar_pending").value(), pending);

  // A second pass changes nothing, and says nothing.
  EXPECT_EQ(ok_text("calendar_sync_now"), "null");
  EXPECT_EQ(app->events().size(), 2u);

  // Saving announces the new span first, then the pending list without the meeting.
  EXPECT_EQ(ok_text("calendar_save_pending", {{"eventId", "google:m1"}}), "null");
  EXPECT_EQ(event_names(),
            (std::vector<std::string>{"calendar:status", "calendar:pending", "spans:changed", "calendar:pending"}));
  EXPECT_EQ(app->events().back().second, json::array());
  auto spans = state->store->list_spans();
  ASSERT_TRUE(spans);
  ASSERT_EQ(spans->size(), 1u);
  EXPECT_EQ((*spans)[0].event_id, "google:m1");
  EXPECT_EQ(invoke("calendar_pending").value(), json::array());
}

TEST_F(CalendarCommands, SavingOrDiscardingWhatIsNotPendingOnlyRepeatsThePendingList) {
  // An unknown id is no error: both commands answer null, and both send the list, here empty.
  EXPECT_EQ(ok_text("calendar_save_pending", {{"eventId", "google:none"}}), "null");
  EXPECT_EQ(ok_text("calendar_discard_pending", {{"eventId", "google:none"}}), "null");
  EXPECT_EQ(event_names(), (std::vector<std::string>{"calendar:pending", "calendar:pending"}));
  for (const auto& [name, payload] : app->events()) EXPECT_EQ(payload, json::array());
}

}  // namespace
