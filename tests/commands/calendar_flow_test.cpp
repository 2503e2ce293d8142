// The calendar's whole road through the commands, with the program's own account services: a
// Google account signed in through a scripted browser at stand-in web services, a feed on a
// loopback HTTPS server, the desktop's keychain (gnome-keyring on a private bus). The day's
// events, a meeting offered as pending and saved as a span, a disconnect, then a restart that
// restores the accounts without calling out, and answers from the cache with the network gone.
// A feed served in Latin-1: the engine thread fetches its week and runs on; the cache and the
// page get the title as valid UTF-8.
#include <gtest/gtest.h>

#include <chrono>
#include <format>
#include <fstream>
#include <memory>

#include "calendar/connect.hpp"
#include "calendar/engine.hpp"
#include "calendar/engine_thread.hpp"
#include "calendar/secret_store.hpp"
#include "calendar/system_services.hpp"
#include "http/test_seam.hpp"
#include "store/store.hpp"
#include "tests/support/calendar_fixture.hpp"
#include "tests/support/command_fixture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_calendar_services.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/secret_service.hpp"

using namespace std::chrono;
using nlohmann::json;
using nimbrel::LocalTime;
using nimbrel::testing::FakeCalendarServices;
using nimbrel::testing::FakeService;
namespace cal = nimbrel::calendar;

namespace {

std::string utc_stamp(LocalTime t) {  // 20250310T090000Z
  return std::format("{:%Y%m%dT%H%M%SZ}", floor<seconds>(t.utc));
}

class CalendarFlow : public nimbrel::testing::CommandFixture {
 protected:
  static void SetUpTestSuite() { keyring = new nimbrel::test::SecretService(); }
  static void TearDownTestSuite() {
    delete keyring;
    keyring = nullptr;
  }

  CalendarFlow() {
    feeds.routes().Get("/team.ics", [this](const auto&, auto& res) {
      ++feed_requests;
      res.set_content(feed_text, "text/calendar");
    });
    feeds.start();
    // One seam for both servers: their authorities in one file, each one's host names routed to it.
    auto seam = web->trust();
    const auto feed_seam = feeds.trust();
    const auto authorities = tmp.path() / "authorities.pem";
    std::ofstream(authorities) << nimbrel::testing::read_file(*seam.extra_ca_file)
                               << nimbrel::testing::read_file(*feed_seam.extra_ca_file);
    seam.extra_ca_file = authorities;
    seam.routes.insert(seam.routes.end(), feed_seam.routes.begin(), feed_seam.routes.end());
    nimbrel::http::test_seam::install(seam);
    start_program();
  }
  ~CalendarFlow() override { nimbrel::http::test_seam::clear(); }

  // What start-up does for the calendar: the engine on its cache, the account services, the
  // stored accounts restored; on the settings saved so far.
  void start_program() {
    dispatcher.reset();
    pool = std::make_shared<nimbrel::TaskPool>();
    state = std::make_shared<nimbrel::AppState>();
    state->app_dir = tmp.path() / "app";
    state->store = nimbrel::Store::create(tmp.path() / "meetings");
    auto loaded = nimbrel::Config::load(state->app_dir);
    ASSERT_TRUE(loaded);
    state->config.set(*loaded);
    state->calendar = cal::engine::Engine::with_disk_cache(state->app_dir);
    state->calendar_services = std::make_shared<cal::connect::SystemServices>(
        cal::secret_service_store(),
        cal::connect::SystemServices::Settings{.google = web->settings(FakeService::Google),
                                               .microsoft = web->settings(FakeService::Microsoft),
                                               .ics_reader = NIMBREL_BUILD_DIR "/nimbrel-ics-reader"});
    cal::connect::restore_providers(*state->calendar_services, *state->calendar, *loaded);
    dispatcher = std::make_unique<nimbrel::commands::Dispatcher>(state, app, pool,
                                                                nimbrel::commands::machine_services());
  }

  int google_requests() {
    return web->with(FakeService::Google, [](auto& a) {
      return a.authorizations + a.exchanges + a.refreshes + static_cast<int>(a.events_targets.size());
    });
  }

  nimbrel::testing::ScopedEnv tz{"TZ", calendar_test::noon_zone()};
  std::unique_ptr<FakeCalendarServices> web = std::make_unique<FakeCalendarServices>();
  nimbrel::testing::HttpsServer feeds{{"feeds.test"}};
  std::string feed_text;
  std::atomic<int> feed_requests{0};
  static nimbrel::test::SecretService* keyring;
};
nimbrel::test::SecretService* CalendarFlow::keyring = nullptr;

TEST_F(CalendarFlow, ConnectListSaveDisconnectRestartRestore) {
  const auto now = LocalTime::now();
  const std::string today = nimbrel::format_day(now.date());
  const auto at = [&](minutes m) { return LocalTime::from_utc(floor<seconds>(now.utc) + m); };
  web->with(FakeService::Google, [&](auto& a) {
    a.events_body = json{{"items",
                          {{{"id", "m1"},
                            {"summary", "Design review"},
                            {"start", {{"dateTime", nimbrel::format_rfc3339(at(-10min))}}},
                            {"end", {{"dateTime", nimbrel::format_rfc3339(at(30min))}}},
                            {"hangoutLink", "https://meet.google.com/abc-defg-hij"}}}}}
                        .dump();
  });
  feed_text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nX-WR-CALNAME:Team feed\r\n"
              "BEGIN:VEVENT\r\nUID:f1\r\nDTSTART:" + utc_stamp(at(120min)) + "\r\nDTEND:" + utc_stamp(at(180min)) +
              "\r\nSUMMARY:Retro\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";

  // Google, through the browser the shell opens.
  nimbrel::testing::ScriptedBrowser browser(*web, {});
  app->set_browser(browser.opener());
  auto google = invoke("calendar_connect", {{"provider", "google"}});
  browser.join();
  ASSERT_TRUE(google) << google.error();
  EXPECT_EQ((*google)[1], json::parse(R"({"provider":"google","connected":true,"label":"person@example.com","enabled":true})"));
  EXPECT_FALSE(keyring->lookup("calendar.google").empty());

  // The feed: its name labels it, its address goes to the keychain only.
  auto feed = invoke("calendar_connect_ics", {{"url", "webcal://feeds.test/team.ics"}});
  ASSERT_TRUE(feed) << feed.error();
  EXPECT_EQ((*feed)[3], json::parse(R"({"provider":"ics","connected":true,"label":"Team feed","enabled":true})"));
  EXPECT_EQ(keyring->lookup("calendar.ics"), "https://feeds.test/team.ics");
  EXPECT_EQ(nimbrel::testing::read_file(state->app_dir / "config.json").find("feeds.test/team.ics"), std::string::npos);

  // The day's events from both, by start.
  auto events = invoke("calendar_list_events", {{"date", today}});
  ASSERT_TRUE(events) << events.error();
  ASSERT_EQ(events->size(), 2u) << events->dump();
  EXPECT_EQ((*events)[0]["id"], "m1");
  EXPECT_EQ((*events)[0]["evidence"], "meeting");
  EXPECT_EQ((*events)[1]["id"], "f1");
  EXPECT_EQ((*events)[1]["provider"], "ics");

  // The meeting under way becomes pending, and is saved over what was said in it.
  ASSERT_TRUE(state->store->append(at(-5min), 3000, "shall we start with the numbers", std::nullopt));
  ASSERT_EQ(invoke("calendar_sync_now"), json(nullptr));
  auto pending = invoke("calendar_pending");
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0]["event_id"], "google:m1");
  ASSERT_EQ(invoke("calendar_save_pending", {{"eventId", "google:m1"}}), json(nullptr));
  auto spans = state->store->list_spans();
  ASSERT_TRUE(spans);
  ASSERT_EQ(spans->size(), 1u);
  EXPECT_EQ((*spans)[0].event_id, "google:m1");
  EXPECT_EQ((*spans)[0].title, "Design review");

  // The feed goes: its address leaves the keychain, its account the settings.
  auto left = invoke("calendar_disconnect", {{"provider", "ics"}});
  ASSERT_TRUE(left);
  EXPECT_EQ((*left)[3], json::parse(R"({"provider":"ics","connected":false,"label":null,"enabled":true})"));
  EXPECT_EQ(keyring->lookup("calendar.ics"), "");

  // A restart restores Google from the keychain without a request anywhere.
  const int google_before = google_requests();
  const int feed_before = feed_requests.load();
  start_program();
  EXPECT_EQ(google_requests(), google_before);
  EXPECT_EQ(feed_requests.load(), feed_before);
  auto accounts = invoke("calendar_list_accounts");
  ASSERT_TRUE(accounts);
  EXPECT_EQ((*accounts)[1], json::parse(R"({"provider":"google","connected":true,"label":"person@example.com","enabled":true})"));
  EXPECT_EQ((*accounts)[3]["connected"], false);

  // With the services gone, the day comes from the cache.
  web.reset();
  events = invoke("calendar_list_events", {{"date", today}});
  ASSERT_TRUE(events) << events.error();
  ASSERT_EQ(events->size(), 1u) << events->dump();
  EXPECT_EQ((*events)[0]["id"], "m1");
}

// A title of a feed served in Latin-1 (0xE9 for "é"), in the coming week: each byte that is not
// UTF-8 reaches the cache and the page as U+FFFD, and the engine thread goes on with its passes.
TEST_F(CalendarFlow, ALatin1TitleReachesTheCacheAndThePageAsValidText) {
  const auto now = LocalTime::now();
  const auto tomorrow = LocalTime::from_utc(floor<seconds>(now.utc) + 24h);
  const auto later = LocalTime::from_utc(floor<seconds>(now.utc) + 25h);
  feed_text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n"
              "BEGIN:VEVENT\r\nUID:caf\xE9-1\r\nDTSTART:" + utc_stamp(tomorrow) + "\r\nDTEND:" + utc_stamp(later) +
              "\r\nSUMMARY:Caf\xE9 meeting\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  auto feed = invoke("calendar_connect_ics", {{"url", "https://feeds.test/team.ics"}});
  ASSERT_TRUE(feed) << feed.error();

  // The engine thread as start-up starts it: the week is fetched on its first pass.
  const auto day_key = nimbrel::format_day(tomorrow.date());
  const auto cache_file = state->app_dir / "calendar-cache.json";
  const auto cached_title = [&]() -> std::optional<std::string> {
    std::error_code ec;
    if (!std::filesystem::exists(cache_file, ec)) return std::nullopt;
    const auto cache = json::parse(nimbrel::testing::read_file(cache_file), nullptr, false);
    if (cache.is_discarded() || !cache["days"].contains(day_key)) return std::nullopt;
    for (const auto& e : cache["days"][day_key]["events"]) return e["title"].get<std::string>();
    return std::nullopt;
  };
  {
    auto enabled = [this] { return cal::enabled_kinds(state->config.lock()->calendar_accounts); };
    cal::engine::EngineThread thread(state->calendar, state->store,
                                     cal::engine::ThreadCallbacks{
                                         .enabled_kinds = enabled,
                                         .auto_kinds = [] { return std::optional<std::vector<cal::ProviderKind>>(); },
                                         .spans_changed = [] {},
                                         .pending_changed = [](const auto&) {},
                                     });
    ASSERT_TRUE(nimbrel::testing::eventually([&] { return cached_title().has_value(); }));
  }
  EXPECT_EQ(cached_title(), "Caf\uFFFD meeting");

  auto events = invoke("calendar_list_events", {{"date", day_key}});
  ASSERT_TRUE(events) << events.error();
  ASSERT_EQ(events->size(), 1u) << events->dump();
  EXPECT_EQ((*events)[0]["title"], "Caf\uFFFD meeting");
  EXPECT_EQ((*events)[0]["id"], "caf\uFFFD-1");
}

}  // namespace
