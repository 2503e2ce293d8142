// The feed source against a loopback HTTPS server: one download per minute at most, the older
// body kept (but not reused) after a failed download, and the fetch's failures (status, size,
// time limit, a redirect to http), none of which names the feed's address.
#include "calendar/ics_provider.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/calendar_fixture.hpp"
#include "tests/support/feed_fixtures.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/ics_feed_text.hpp"

namespace {

using namespace calendar_test;
using namespace std::chrono_literals;
using calendar::ics::IcsProvider;
using nimbrel::testing::HttpsServer;
using nimbrel::testing::ScopedSeam;

// The daily rule has no end, so each day from 10 March 2025 on has one occurrence at 09:00 UTC and
// a test may ask any of them. There is no calendar name property, which the check in
// ReusesABodyForAMinute relies on.
const char* const kFeed =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n"
    "BEGIN:VEVENT\r\nUID:standup\r\nSUMMARY:Standup\r\nDTSTART:20250310T090000Z\r\nDTEND:20250310T091500Z\r\n"
    "RRULE:FREQ=DAILY\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";

const nimbrel::testing::FeedFixtures kProviderFeeds([] {
  return std::vector<nimbrel::testing::FeedFixture>{{"a daily standup", kFeed}};
});

// The secret part of every feed address the tests use.
constexpr std::string_view kToken = "s3cret-feed-token";

class IcsProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& r = server_.routes();
    // A refused request is counted too, because the counter goes up before failing_ is looked at.
    // The totals the tests expect are therefore download attempts, not successes.
    r.Get("/feed/.*", [this](const httplib::Request& req, httplib::Response& res) {
      ++requests_;
      user_agent_ = req.get_header_value("User-Agent");
      if (failing_) {
        res.status = 503;
        return;
      }
      res.set_content(kFeed, "text/calendar");
    });
    r.Get("/missing/.*", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    r.Get("/huge/.*", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(huge_, "text/calendar");
    });
    // The first piece at once, the rest only after the time limit (or when the test ends).
    r.Get("/slow/.*", [this](const httplib::Request&, httplib::Response& res) {
      // httplib calls this again until done(), with the offset of what was written so far. At
      // offset 0 the loop is skipped and 17 bytes go out; at offset 17 it waits up to 50 x 100 ms
      // = 5 s, well past the 2 s limit FetchFailures sets, then finishes the body.
      res.set_chunked_content_provider("text/calendar", [this](size_t offset, httplib::DataSink& sink) {
        for (int i = 0; offset > 0 && i < 50 && !done_; ++i) std::this_thread::sleep_for(100ms);
        sink.write("BEGIN:VCALENDAR\r\n", 17);
        if (offset > 0) sink.done();
        return true;
      });
    });
    r.Get("/moved/.*", [](const httplib::Request&, httplib::Response& res) {
      // The target is plain http, so the expected cause is the refusal itself; a connection error
      // instead would mean that the redirect had been followed.
      res.set_redirect("http://127.0.0.1:9/feed/plain.ics");
    });
    r.Get("/text/.*", [](const httplib::Request&, httplib::Response& res) {
      // This download succeeds with status 200, so the failure comes from reading the body and has
      // another message than the fetch failures.
      res.set_content("<html>not a calendar</html>", "text/html");
    });
    server_.start();
    seam_ = std::make_unique<ScopedSeam>(server_.trust());
  }

  void TearDown() override {
    // Set before the stop, so that a slow handler still waiting leaves its loop within one 100 ms
    // step.
    done_ = true;
    // The handlers use members declared after server_, which are destroyed before it, so the
    // server must stop here and not in its destructor.
    server_.stop();
  }

  std::shared_ptr<IcsProvider> provider(std::string_view path) {
    // The path picks the route and the token is the file name, so each address built here carries
    // the secret. The clock reads now_ through the fixture: a test moves time by changing now_,
    // which is not atomic, so only while no read is running.
    return std::make_shared<IcsProvider>(std::format("{}/{}/{}.ics", server_.base_url(), path, kToken),
                                         NIMBREL_ICS_READER, [this] { return now_; }, kRoomyWalls);
  }

  static void expect_secret_kept(const Error& e) {
    EXPECT_EQ(e.describe().find(kToken), std::string::npos) << e.describe();
  }

  ScopedTz tz_{"Europe/Prague"};
  HttpsServer server_;
  std::unique_ptr<ScopedSeam> seam_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
  // The handlers run on the server's threads while the test reads or sets these, hence the
  // atomics.
  std::atomic<int> requests_ = 0;
  std::atomic<bool> failing_ = false;
  std::atomic<bool> done_ = false;
  // One byte over the limit, so a check that is off by one would let it through.
  const std::string huge_ = std::string(calendar::ics::kMaxFeedBytes + 1, 'x');
  std::string user_agent_;
};

TEST_F(IcsProviderTest, ReusesABodyForAMinute) {
  auto feed = provider("feed");
  EXPECT_EQ(feed->kind(), ProviderKind::Ics);
  auto monday = feed->events_for_day(day("2025-03-10"));
  ASSERT_TRUE(monday) << monday.error().describe();
  ASSERT_EQ(monday->size(), 1u);
  EXPECT_EQ((*monday)[0].title, "Standup");
  EXPECT_EQ(user_agent_, "nimbrel/0.3.3");

  now_ += 59s;
  // Each read asks another day, so an unchanged count shows that the body is reused, not a day's
  // result. At 59 s it still serves; one second later, at exactly 60 s, it no longer does.
  ASSERT_TRUE(feed->events_for_day(day("2025-03-11")));
  EXPECT_EQ(requests_, 1);

  now_ += 1s;
  ASSERT_TRUE(feed->events_for_day(day("2025-03-12")));
  EXPECT_EQ(requests_, 2);

  // A connect's check downloads the feed afresh and keeps its body too.
  now_ += 60s;
  auto checked = feed->check(day("2025-03-13"));
  ASSERT_TRUE(checked) << checked.error().describe();
  EXPECT_EQ(*checked, std::nullopt);  // the feed has no calendar name
  EXPECT_EQ(requests_, 3);
  ASSERT_TRUE(feed->events_for_day(day("2025-03-13")));
  EXPECT_EQ(requests_, 3);

  // A failed download leaves the older body, which is not used once it is a minute old.
  failing_ = true;
  now_ += 60s;
  auto failed = feed->events_for_day(day("2025-03-12"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "fetch ICS feed");
  EXPECT_EQ(failed.error().chain().at(1), "HTTP status 503 Service Unavailable");
  failing_ = false;
  // The clock has not moved since the failure, so a failed download does not hold back the next
  // attempt. The count is three good downloads, the 503 and this one: 5.
  ASSERT_TRUE(feed->events_for_day(day("2025-03-12")));
  EXPECT_EQ(requests_, 5);
}

TEST_F(IcsProviderTest, ConcurrentCallersShareOneDownload) {
  auto feed = provider("feed");
  std::vector<std::jthread> callers;
  std::atomic<int> ok = 0;
  for (int i = 0; i < 4; ++i)
    callers.emplace_back([&] {
      if (feed->events_for_day(day("2025-03-10"))) ++ok;
    });
  // Destroying the jthreads joins them, so both counts are final below. It also has to happen
  // before the scope ends, because ok is declared after callers and would be destroyed while they
  // still use it.
  callers.clear();
  EXPECT_EQ(ok, 4);
  EXPECT_EQ(requests_, 1);
}

TEST_F(IcsProviderTest, FetchFailures) {
  struct Case {
    const char* path;
    const char* cause;
  };
  for (auto c : {Case{"missing", "HTTP status 404 Not Found"}, Case{"huge", "the body is larger than 10 MiB"},
                 Case{"slow", "timed out after 2 s"}, Case{"moved", "refused a redirect from https to http"}}) {
    SCOPED_TRACE(c.path);
    // Only the slow body runs against a shortened time limit.
    auto seam = server_.trust();
    // The seam is a fresh copy in each round, so the short limit does not carry over to the next
    // case.
    if (std::string_view(c.path) == "slow") seam.timeout = 2s;
    http::test_seam::install(seam);
    // A new provider holds no body yet, so each case has to download.
    auto r = provider(c.path)->events_for_day(day("2025-03-10"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "fetch ICS feed");
    // The chain is the message followed by one cause; an extra link could be a place where the
    // address slips in.
    ASSERT_EQ(r.error().chain().size(), 2u) << r.error().describe();
    EXPECT_EQ(r.error().chain()[1], c.cause);
    expect_secret_kept(r.error());
  }
  // Puts the normal time limit back whatever case ran last.
  http::test_seam::install(server_.trust());
  auto text = provider("text")->events_for_day(day("2025-03-10"));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "not an iCalendar document");
  // The check must fail as a day's read does, both for a body that is no calendar and for a failed
  // download.
  auto checked = provider("text")->check(day("2025-03-10"));
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), "not an iCalendar document");
  auto missing = provider("missing")->check(day("2025-03-10"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "fetch ICS feed");
  expect_secret_kept(missing.error());

  // Nothing listens on port 9.
  IcsProvider nowhere(std::format("https://127.0.0.1:9/{}.ics", kToken));
  // No server answers here, so this covers a failure with no HTTP status, whose text must not
  // quote the address either.
  auto refused = nowhere.events_for_day(day("2025-03-10"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "fetch ICS feed");
  expect_secret_kept(refused.error());
}

}  // namespace
