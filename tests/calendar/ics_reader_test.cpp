// The feed source reading through feed readers, against the loopback HTTPS server. With a test
// reader that fails on chosen events (tests/calendar/ics_test_reader.cpp): a reader that crashes,
// hangs, spins or answers garbage on one event drops that event alone and the rest of the day is
// returned (what the machine did, only from that read), an override alone drops alone (also when
// its master reads it), a few retries and then the read fails whole, a failure nothing can be
// blamed for fails every read of that text at once (unless the machine did it: a request past its
// wall clock is tried again a few minutes later), a kill or a request to end from outside, at any
// moment of a reader's life and by any signal the reader does not raise itself, leaves nothing out
// and is asked again whole (through the engine too, which caches the day right), and one reader
// serves a downloaded body for every day asked. With the real reader: a
// zone of the feed's own that crashes libical is left out, not its events; its warnings are cut;
// and the feeds that crash libical, hold it for seconds or hurt the program around it
// (tests/support/hostile_feeds.hpp), read for their day and connected as a feed: the program lives
// and the normal event beside each is kept; a last line of megabytes with no line break reads
// within the reader's own limits.
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <format>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "calendar/connect.hpp"
#include "calendar/engine.hpp"
#include "calendar/ics_provider.hpp"
#include "calendar/ics_wire.hpp"
#include "calendar/system_services.hpp"
#include "core/child_process.hpp"
#include "tests/support/calendar_fixture.hpp"
#include "tests/support/heavy_read_reader.hpp"
#include "tests/support/ics_feed_text.hpp"
#include "tests/support/fake_secret_store.hpp"
#include "tests/support/feed_fixtures.hpp"
#include "tests/support/hostile_feeds.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/temp_env.hpp"

namespace {

using namespace calendar_test;
using namespace std::chrono_literals;
using calendar::ics::IcsProvider;
using nimbrel::testing::CapturedLog;
using nimbrel::testing::HttpsServer;
using nimbrel::testing::ScopedEnv;
using nimbrel::testing::ScopedSeam;
using nimbrel::testing::TempDir;

// How a reader's crash is told. In the sanitizer build the sanitizer ends a crashed reader (with
// its exit code, after writing its report): there only the failure is checked.
#if defined(__SANITIZE_ADDRESS__)
constexpr const char* kCrashed = "the reader ";
#else
constexpr const char* kCrashed = "the reader crashed (signal 11)";
#endif

// An event of one hour on 2025-03-10 (Prague time).
std::string reading_event(const std::string& uid, int hour) {
  return std::format("BEGIN:VEVENT\r\nUID:{}\r\nSUMMARY:Event {}\r\nDTSTART;TZID=Europe/Prague:20250310T{:02}0000\r\n"
                     "DTEND;TZID=Europe/Prague:20250310T{:02}0000\r\nRRULE:FREQ=DAILY;COUNT=7\r\nEND:VEVENT\r\n",
                     uid, uid, hour, hour + 1);
}

// A weekly meeting from 3 March 2025, 09:00 Prague time, whose occurrence of 10 March moved to
// 15:00 (an override of the same UID).
std::string moved_weekly(const std::string& uid) {
  return std::format(
      "BEGIN:VEVENT\r\nUID:{0}\r\nSUMMARY:Weekly\r\nDTSTART;TZID=Europe/Prague:20250303T090000\r\n"
      "DTEND;TZID=Europe/Prague:20250303T100000\r\nRRULE:FREQ=WEEKLY\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:{0}\r\nSUMMARY:Weekly, moved\r\n"
      "RECURRENCE-ID;TZID=Europe/Prague:20250310T090000\r\nDTSTART;TZID=Europe/Prague:20250310T150000\r\n"
      "DTEND;TZID=Europe/Prague:20250310T160000\r\nEND:VEVENT\r\n",
      uid);
}

const nimbrel::testing::FeedFixtures kReaderFeeds([] {
  return std::vector<nimbrel::testing::FeedFixture>{
      {"events read through readers", ics_feed_text(reading_event("a", 9) + reading_event("normal", 12) +
                                                     moved_weekly("weekly") + reading_event("b", 15))}};
});

std::vector<std::string> ids_of(const std::vector<CalendarEvent>& events) {
  std::vector<std::string> ids;
  for (const auto& e : events) ids.push_back(e.id.substr(0, e.id.find('/')));
  return ids;
}

bool lists_normal(const std::vector<CalendarEvent>& events) {
  return std::ranges::any_of(events, [](const CalendarEvent& e) { return e.id == "normal"; });
}

std::size_t count_of(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class FeedServer : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.routes().Get("/feed/.*", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      res.set_content(text_, "text/calendar");
    });
    server_.start();
    seam_ = std::make_unique<ScopedSeam>(server_.trust());
  }
  void TearDown() override { server_.stop(); }

  void serve(std::string text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
  }
  std::string url() const { return server_.base_url() + "/feed/secret.ics"; }
  // A source reading through `reader`, with walls far above any read's need unless a test's
  // subject is a wall-clock limit.
  std::shared_ptr<IcsProvider> provider(const char* reader, calendar::ics::ReaderWalls walls = kRoomyWalls) {
    return std::make_shared<IcsProvider>(url(), reader, [this] { return now_; }, walls);
  }
  // How many readers the test reader has started.
  int reader_starts() const {
    std::ifstream in(starts_file_);
    return static_cast<int>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
  }

  ScopedTz tz_{"Europe/Prague"};
  TempDir dir_;
  std::filesystem::path starts_file_ = dir_.path() / "starts";
  ScopedEnv starts_{"NIMBREL_TEST_READER_LOG", starts_file_.string()};
  HttpsServer server_;
  std::unique_ptr<ScopedSeam> seam_;
  std::mutex mutex_;
  std::string text_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
};

using FeedReaderFailure = FeedServer;

// What an event does to a reader is what its text does, and is remembered for that text, except
// what the machine did (a wall-clock limit passed): that event is left out of that read only, and
// the next read tries it again.
TEST_F(FeedReaderFailure, OneBadEventDropsOnlyItself) {
  struct Case {
    const char* uid;
    const char* what;
    bool again;  // the next read tries it again
  };
  for (auto c : {Case{"crash-1", kCrashed, false}, Case{"hang-1", "the reader ran out of time", true},
                 Case{"spin-1", "the reader ran out of time", false},
                 Case{"garbage-1", "the reader's answer could not be read", false}}) {
    SCOPED_TRACE(c.uid);
    std::filesystem::remove(starts_file_);
    serve(ics_feed_text(reading_event("early", 8) + reading_event(c.uid, 10) + reading_event("normal", 12)));
    CapturedLog log("nimbrel::calendar::ics");
    // The program's own walls: a reader that hangs on one event is ended by the event's.
    auto feed = provider(NIMBREL_ICS_TEST_READER, calendar::ics::ReaderWalls{});
    auto monday = feed->events_for_day(day("2025-03-10"));
    ASSERT_TRUE(monday) << monday.error().describe();
    EXPECT_EQ(ids_of(*monday), (std::vector<std::string>{"early", "normal"}));
    EXPECT_NE(log.text().find(std::format("ICS event {} could not be read: {}", c.uid, c.what)), std::string::npos)
        << log.text();
    EXPECT_EQ(reader_starts(), 2);  // the one that failed, and the one that answered

    // The rest of the week skips the event at once, on the reader that answered; or, when the
    // machine failed it, tries it again on that reader, which fails the same way here.
    auto tuesday = feed->events_for_day(day("2025-03-11"));
    ASSERT_TRUE(tuesday) << tuesday.error().describe();
    EXPECT_EQ(ids_of(*tuesday), (std::vector<std::string>{"early", "normal"}));
    EXPECT_EQ(count_of(log.text(), std::format("ICS event {} could not be read", c.uid)), c.again ? 2u : 1u)
        << log.text();
    EXPECT_EQ(reader_starts(), c.again ? 3 : 2);
  }
}

// A reader killed from outside on an event, each time it reads it (the out-of-memory killer
// choosing the reader as it reads that event, read after read): the event is not to blame, so
// nothing is left out; the read is asked again, whole, of new readers, and after the retries it
// fails ("read ICS feed: the reader was killed (signal 9)", the engine keeping its cached day).
// Nothing is remembered: the next read tries again, whole. The event was left out of the day, and
// remembered as one that fails, when a failure on it was taken for its own.
TEST_F(FeedReaderFailure, AnEventKilledFromOutsideEveryTimeIsNotLeftOut) {
  serve(ics_feed_text(reading_event("early", 8) + reading_event("killed-1", 10) + reading_event("normal", 12)));
  CapturedLog log("nimbrel::calendar::ics");
  auto feed = provider(NIMBREL_ICS_TEST_READER);
  for (const char* date : {"2025-03-10", "2025-03-11"}) {
    SCOPED_TRACE(date);
    std::filesystem::remove(starts_file_);
    auto events = feed->events_for_day(day(date));
    ASSERT_FALSE(events) << ::testing::PrintToString(ids_of(*events));
    EXPECT_EQ(events.error().describe(), "read ICS feed: the reader was killed (signal 9)");
    EXPECT_EQ(reader_starts(), 1 + calendar::ics::kRetries);
  }
  EXPECT_EQ(count_of(log.text(), "ICS feed: the reader was killed (signal 9); reading it again"),
            std::size_t(2 * calendar::ics::kRetries))
      << log.text();
  EXPECT_EQ(log.text().find("could not be read"), std::string::npos) << log.text();
}

// The request's own limits (its wall clock, its processor time) are passed by no one event: the
// read fails whole, no event is blamed. A wall-clock limit is the machine's doing: the next reads
// of the text fail at once for a few minutes (a pass over a week pays the limit once, not seven
// times), then a read tries again; the processor time is the text's: every later read of it fails
// at once.
TEST_F(FeedReaderFailure, TheRequestsLimitsBlameNoEvent) {
  struct Case {
    const char* uid;
    calendar::ics::ReaderWalls walls;
    const char* request_cpu;
    int starts_after_two_reads;
    int starts_minutes_later;
  };
  // Small limits where the test needs one to pass; the others far above any machine's need.
  const Case cases[] = {
      {"hang-1", {.event = std::chrono::hours(1), .request = std::chrono::seconds(1)}, "100", 1, 2},
      {"xcpu-1", {.event = std::chrono::hours(1), .request = std::chrono::hours(1)}, "1", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid);
    std::filesystem::remove(starts_file_);
    ScopedEnv cpu("NIMBREL_TEST_READER_REQUEST_CPU", c.request_cpu);
    CapturedLog log("nimbrel::calendar::ics");
    auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::hours(1000));
    calendar::ics::FeedReader reader(NIMBREL_ICS_TEST_READER, c.walls, [now] { return *now; });
    const auto text = std::make_shared<const calendar::ics::FeedText>(
        ics_feed_text(reading_event("early", 8) + reading_event(c.uid, 10) + reading_event("normal", 12)));
    for (const char* date : {"2025-03-10", "2025-03-11"}) {
      auto events = reader.events(text, day(date));
      ASSERT_FALSE(events) << date;
      EXPECT_EQ(events.error().describe(), "read ICS feed: the reader ran out of time") << date;
    }
    EXPECT_EQ(log.text().find("could not be read"), std::string::npos) << log.text();
    EXPECT_EQ(reader_starts(), c.starts_after_two_reads);
    *now += calendar::ics::kWallFailureKept;
    auto later = reader.events(text, day("2025-03-12"));
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().describe(), "read ICS feed: the reader ran out of time");
    EXPECT_EQ(reader_starts(), c.starts_minutes_later);
  }
}

// A reader killed from outside while it parses, no part of the feed noted: SIGKILL, as the
// out-of-memory killer sends it, or a request to end (SIGTERM, as a user-space memory killer sends
// it first; SIGINT, SIGHUP). The same read asks a new reader again (the machine did it, not the
// text) and answers (the kill failed that read); the next day is read by that reader; nothing
// waits out the request's wall clock. A SIGSEGV cannot be told from a crash of the reader's own:
// that read fails, and the text is remembered as one that fails.
TEST_F(FeedReaderFailure, AKillFromOutsideWhileParsingIsTriedAgain) {
  const std::filesystem::path parsing = dir_.path() / "parsing";
  ScopedEnv parsing_env("NIMBREL_TEST_READER_PARSING", parsing.string());
  // Each parse takes the processor time it needs, under the sanitizers too.
  ScopedEnv cpu("NIMBREL_TEST_READER_REQUEST_CPU", "1000");
  // A text that takes seconds to parse: 150,000 meetings of 2024 beside the day's.
  std::string body;
  for (int i = 0; i < 150'000; ++i)
    body += std::format("BEGIN:VEVENT\r\nUID:past-{0}\r\nSUMMARY:Past {0}\r\nDTSTART:2024{1:02}{2:02}T{3:02}0000Z\r\n"
                        "DTEND:2024{1:02}{2:02}T{3:02}3000Z\r\nLOCATION:Room {0}\r\nEND:VEVENT\r\n",
                        i, i % 12 + 1, i % 28 + 1, i % 24);
  const auto text = std::make_shared<const calendar::ics::FeedText>(ics_feed_text(body + reading_event("normal", 12)));
  struct Case {
    int signal;
    std::string what;
    bool again;  // read again by a new reader
  };
  const Case cases[] = {
      {SIGKILL, "the reader was killed (signal 9)", true},
      {SIGTERM, "the reader was killed (signal 15)", true},
      {SIGINT, "the reader was killed (signal 2)", true},
      {SIGHUP, "the reader was killed (signal 1)", true},
      {SIGSEGV, kCrashed, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signal);
    std::filesystem::remove(starts_file_);
    std::filesystem::remove(parsing);
    CapturedLog log("nimbrel::calendar::ics");
    calendar::ics::FeedReader reader(NIMBREL_ICS_TEST_READER, kRoomyWalls);
    auto first = std::async(std::launch::async, [&] { return reader.events(text, day("2025-03-10")); });
    // Once the text is in, the reader names itself and parses: it is killed there.
    while (!std::filesystem::exists(parsing))
      ASSERT_NE(first.wait_for(5ms), std::future_status::ready) << "the read ended before its reader parsed";
    pid_t pid = 0;
    std::ifstream(parsing) >> pid;
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, c.signal), 0);
    auto killed = first.get();
    auto next_day = reader.events(text, day("2025-03-11"));
    if (c.again) {
      ASSERT_TRUE(killed) << killed.error().describe();
      EXPECT_EQ(ids_of(*killed), std::vector<std::string>{"normal"});
      EXPECT_EQ(count_of(log.text(), "ICS feed: " + c.what + "; reading it again"), 1u) << log.text();
      ASSERT_TRUE(next_day) << next_day.error().describe();
      EXPECT_EQ(ids_of(*next_day), std::vector<std::string>{"normal"});
      EXPECT_EQ(reader_starts(), 2);
    } else {
      ASSERT_FALSE(killed);
      EXPECT_TRUE(killed.error().describe().starts_with("read ICS feed: " + c.what)) << killed.error().describe();
      ASSERT_FALSE(next_day);
      EXPECT_EQ(next_day.error().describe(), killed.error().describe());
      EXPECT_EQ(reader_starts(), 1);
    }
  }
}

// A zone of the feed's own at +03:00 since 1970 (with `rdates`, changes to the same offset), and a
// meeting every day at 09:00 in it (06:00Z) for two weeks from 10 March 2025.
std::string own_zone_and_meeting(const std::string& tzid, const std::string& rdates = "") {
  return std::format("BEGIN:VTIMEZONE\r\nTZID:{0}\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n"
                     "TZOFFSETFROM:+0300\r\nTZOFFSETTO:+0300\r\n{1}END:STANDARD\r\nEND:VTIMEZONE\r\n"
                     "BEGIN:VEVENT\r\nUID:zoned\r\nSUMMARY:Zoned\r\nDTSTART;TZID={0}:20250310T090000\r\n"
                     "DTEND;TZID={0}:20250310T093000\r\nRRULE:FREQ=DAILY;COUNT=14\r\nEND:VEVENT\r\n",
                     tzid, rdates);
}

// The events of a read as "id start" lines; the failure's text when it failed.
std::vector<std::string> id_and_start(const Result<std::vector<CalendarEvent>>& events) {
  if (!events) return {events.error().describe()};
  std::vector<std::string> lines;
  for (const auto& e : *events) lines.push_back(e.id + " " + format_rfc3339(e.start));
  return lines;
}

// A reader stopped at a moment of its life (ics_test_reader.cpp: NIMBREL_TEST_READER_STOP_AT) is
// sent `signal` while `read` runs; the read's result, and whether a reader stopped there (none may
// come to the moment: the read ends first).
template <typename Read>
std::pair<std::invoke_result_t<Read>, bool> sent_at_stop(const std::filesystem::path& stopped, int signal, Read read) {
  auto running = std::async(std::launch::async, std::move(read));
  while (!std::filesystem::exists(stopped))
    if (running.wait_for(5ms) == std::future_status::ready) return {running.get(), false};
  pid_t pid = 0;
  std::ifstream(stopped) >> pid;
  EXPECT_GT(pid, 0);
  if (pid > 0) {
    EXPECT_EQ(::kill(pid, signal), 0);
  }
  return {running.get(), true};
}

// The stop of a test reader, for the readers a test starts from now on.
struct ReaderStop {
  ReaderStop(const std::filesystem::path& stopped, const std::string& moment)
      : at("NIMBREL_TEST_READER_STOP_AT", moment), file("NIMBREL_TEST_READER_STOPPED", stopped.string()) {
    std::filesystem::remove(stopped);
    std::filesystem::remove(stopped.string() + ".claim");
  }
  ScopedEnv at, file;
};

// A reader killed from outside as it comes to work out a zone of the feed's own (24,000 RDATE
// values: the zone's work is well within its processor time, under the sanitizers too, so that
// only the kill can fail it) is not the zone's fault: the same read is asked again,
// whole, and the day's meeting in that zone reads at 06:00Z (07:00 in Prague); the engine caches
// that day right. The zone was left out of that read, its meeting read as local time (09:00) with
// "ICS time zone Heavy could not be read: the reader was killed (signal 9)", and the engine kept
// that day until its next pass.
TEST_F(FeedReaderFailure, AKillWhileAZoneIsWorkedOutIsReadAgainWhole) {
  std::string rdates;
  const std::chrono::sys_days first{std::chrono::year{1000} / 1 / 6};
  for (int i = 0; i < 24'000; i += 500) {
    rdates += "RDATE:";
    for (int k = i; k < i + 500; ++k)
      rdates += std::format("{}{:%Y%m%d}T000000", k == i ? "" : ",", first + std::chrono::weeks{k});
    rdates += "\r\n";
  }
  serve(ics_feed_text(own_zone_and_meeting("Heavy", rdates) + reading_event("normal", 12)));
  const std::vector<std::string> right = {"zoned/2025-03-10T09:00:00+03:00 2025-03-10T07:00:00+01:00",
                                          "normal/2025-03-10T12:00:00+01:00 2025-03-10T12:00:00+01:00"};
  const std::filesystem::path stopped = dir_.path() / "stopped";
  CapturedLog log("nimbrel::calendar::ics");
  {
    const ReaderStop stop(stopped, "zone");
    auto feed = provider(NIMBREL_ICS_TEST_READER);
    auto [events, killed] = sent_at_stop(stopped, SIGKILL, [&] { return feed->events_for_day(day("2025-03-10")); });
    ASSERT_TRUE(killed);
    EXPECT_EQ(id_and_start(events), right);
    EXPECT_EQ(reader_starts(), 2);
  }
  {
    const ReaderStop stop(stopped, "zone");
    const auto engine = engine::Engine::with_disk_cache(dir_.path() / "engine");
    engine->set_provider(provider(NIMBREL_ICS_TEST_READER));
    const LocalTime now = lt("2025-03-09T12:00:00+01:00");
    auto [events, killed] = sent_at_stop(
        stopped, SIGKILL, [&] { return engine->events_snapshot({ProviderKind::Ics}, day("2025-03-10"), now); });
    ASSERT_TRUE(killed);
    EXPECT_EQ(id_and_start(events), right);
    const auto cached = engine->cached_events({ProviderKind::Ics}, day("2025-03-10"), now);
    ASSERT_TRUE(cached);
    EXPECT_EQ(id_and_start(*cached), right);
  }
  EXPECT_EQ(count_of(log.text(), "ICS feed: the reader was killed (signal 9); reading it again"), 2u) << log.text();
  EXPECT_EQ(log.text().find("could not be read"), std::string::npos) << log.text();
  EXPECT_EQ(log.text().find("unknown ICS TZID"), std::string::npos) << log.text();
}

// The feed of the kill tests: a meeting in a zone of the feed's own, a weekly meeting whose
// occurrence of 10 March moved to 15:00, the normal event, and, in `with_crash`, an event that
// crashes every reader (what the text does: left out, and remembered).
std::string kill_test_feed(bool with_crash) {
  return ics_feed_text(own_zone_and_meeting("Own") + moved_weekly("weekly") + reading_event("normal", 12) +
                       (with_crash ? reading_event("crash-2", 14) : ""));
}

// The days of the kill tests, each as a read of kill_test_feed gives it, written by hand.
const std::map<std::string, std::vector<std::string>> kKillTestDays = {
    {"2025-03-10",
     {"zoned/2025-03-10T09:00:00+03:00 2025-03-10T07:00:00+01:00",
      "normal/2025-03-10T12:00:00+01:00 2025-03-10T12:00:00+01:00",
      "weekly/2025-03-10T09:00:00+01:00 2025-03-10T15:00:00+01:00"}},
    {"2025-03-11",
     {"zoned/2025-03-11T09:00:00+03:00 2025-03-11T07:00:00+01:00",
      "normal/2025-03-11T12:00:00+01:00 2025-03-11T12:00:00+01:00"}},
    {"2025-03-17",
     {"zoned/2025-03-17T09:00:00+03:00 2025-03-17T07:00:00+01:00",
      "weekly/2025-03-17T09:00:00+01:00 2025-03-17T09:00:00+01:00"}},
};

// A kill or a request to end from outside leaves no part of the feed out, wherever the reader is:
// as it starts (before it sets its signals' handlers), as it begins to parse, as it reads an event, an override, the RECURRENCE-ID of an override for
// its master, a zone of the feed's own, or once the day's last event is done; by any signal that
// nothing in the reader raises (SIGUSR1, SIGUSR2, a real-time signal, ...) and by a SIGXCPU or
// SIGPROF a process sent. The same read is asked again, whole, of a new reader, which then serves
// the next day; nothing is remembered. The part noted was left out (a zone: its meeting in local
// time; an override: the moved meeting gone), an outside SIGUSR1 read as a crash and remembered,
// an outside SIGXCPU or SIGPROF as the reader's own limit.
TEST_F(FeedReaderFailure, AKillFromOutsideLeavesNoPartOut) {
  struct Case {
    const char* moment;
    int signal;
  };
  const Case cases[] = {{"start", SIGKILL},   {"start", SIGXCPU},    {"start", SIGPROF},
                        {"parse", SIGKILL},   {"parse", SIGUSR1},    {"parse", SIGPROF},    {"zone", SIGKILL},
                        {"zone", SIGUSR1},    {"zone", SIGPROF},     {"master", SIGTERM},   {"master", SIGXCPU},
                        {"override", SIGUSR2}, {"override", SIGPROF}, {"rid", SIGKILL},     {"rid", SIGRTMIN},
                        {"last", SIGHUP},     {"last", SIGXCPU}};
  const auto text = std::make_shared<const calendar::ics::FeedText>(kill_test_feed(false));
  const std::filesystem::path stopped = dir_.path() / "stopped";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::format("{}, signal {}", c.moment, c.signal));
    std::filesystem::remove(starts_file_);
    const ReaderStop stop(stopped, c.moment);
    CapturedLog log("nimbrel::calendar::ics");
    calendar::ics::FeedReader reader(NIMBREL_ICS_TEST_READER, kRoomyWalls);
    auto [events, killed] = sent_at_stop(stopped, c.signal, [&] { return reader.events(text, day("2025-03-10")); });
    ASSERT_TRUE(killed);
    EXPECT_EQ(id_and_start(events), kKillTestDays.at("2025-03-10"));
    EXPECT_EQ(id_and_start(reader.events(text, day("2025-03-11"))), kKillTestDays.at("2025-03-11"));
    EXPECT_EQ(reader_starts(), 2);
    EXPECT_EQ(log.text(), std::format("ICS feed: the reader was killed (signal {}); reading it again\n", c.signal));
  }
}

// A property over kills at random moments of a reader's life (the Nth moment of
// ics_test_reader.cpp, as it parses, reads an event, an override, a RECURRENCE-ID, a zone, or is
// done with a day), by random signals from outside, and over kills of the idle reader between
// reads, in a feed with an event that crashes every reader: each of three days (in a random order)
// reads as written by hand; the crashing event is blamed once (remembered, across reads), a kill
// never.
TEST_F(FeedReaderFailure, KillsAtRandomMomentsLeaveEveryDayRight) {
  const int kSignals[] = {SIGKILL, SIGTERM, SIGINT,  SIGHUP,    SIGQUIT, SIGUSR1,   SIGUSR2,  SIGALRM,  SIGVTALRM,
                          SIGPIPE, SIGXFSZ, SIGPWR,  SIGSTKFLT, SIGXCPU, SIGPROF,   SIGRTMIN, SIGRTMAX, SIGRTMIN + 3};
  const auto text = std::make_shared<const calendar::ics::FeedText>(kill_test_feed(true));
  const std::filesystem::path stopped = dir_.path() / "stopped", parsing = dir_.path() / "parsing";
  ScopedEnv parsing_env("NIMBREL_TEST_READER_PARSING", parsing.string());
  std::mt19937 random(20250310);
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  int stops = 0, idle_kills = 0;
  for (int round = 0; round < 40; ++round) {
    const int signal = kSignals[pick(std::size(kSignals))];
    const std::string moment = std::to_string(1 + pick(25));
    std::vector<std::string> dates;
    for (const auto& [date, _] : kKillTestDays) dates.push_back(date);
    std::ranges::shuffle(dates, random);
    const std::size_t idle_kill_before = pick(6);  // kills the idle reader before that read (0 to 2)
    const int idle_signal = kSignals[pick(std::size(kSignals))];
    SCOPED_TRACE(std::format("round {}: moment {}, signal {}; idle kill before read {}, signal {}", round, moment,
                             signal, idle_kill_before, idle_signal));
    const ReaderStop stop(stopped, moment);
    CapturedLog log("nimbrel::calendar::ics");
    calendar::ics::FeedReader reader(NIMBREL_ICS_TEST_READER, kRoomyWalls);
    int kills = 0;
    auto [days, stopped_there] = sent_at_stop(stopped, signal, [&] {
      std::vector<std::vector<std::string>> read;
      for (std::size_t i = 0; i < dates.size(); ++i) {
        if (i == idle_kill_before && i > 0) {
          // The reader that answered sits idle: it is the last that parsed (and it stays alive
          // until it is asked again or its idle time ends).
          pid_t pid = 0;
          std::ifstream(parsing) >> pid;
          if (pid > 0 && ::kill(pid, idle_signal) == 0) ++kills;
        }
        read.push_back(id_and_start(reader.events(text, day(dates[i]))));
      }
      return read;
    });
    stops += stopped_there;
    idle_kills += kills;
    for (std::size_t i = 0; i < dates.size(); ++i) EXPECT_EQ(days[i], kKillTestDays.at(dates[i])) << dates[i];
    EXPECT_EQ(count_of(log.text(), "could not be read"), 1u) << log.text();
    EXPECT_EQ(count_of(log.text(), std::string("ICS event crash-2 could not be read: ") + kCrashed), 1u)
        << log.text();
    EXPECT_LE(count_of(log.text(), "; reading it again"), std::size_t(stopped_there) + kills) << log.text();
    EXPECT_GE(count_of(log.text(), "; reading it again"), std::size_t(stopped_there)) << log.text();
  }
  // The property held where it had something to hold on.
  EXPECT_GT(stops, 20);
  EXPECT_GT(idle_kills, 5);
}

// A failure of the feed itself for a day (its rules take more than the day's steps) is what the
// text gives for that day whenever it is read: the same day fails again without a reading, another
// day is read.
TEST_F(FeedReaderFailure, TheFeedsOwnFailureOfADayIsRemembered) {
  const std::filesystem::path events_file = dir_.path() / "events";
  ScopedEnv events_log("NIMBREL_TEST_READER_EVENTS", events_file.string());
  // Thirteen rules counted from the day before, each some 83,000 seconds before the day: more
  // than a day's 1,000,000 steps together.
  std::string body;
  for (int i = 0; i < 13; ++i)
    body += std::format("BEGIN:VEVENT\r\nUID:dense-{}\r\nDTSTART:20250309T000000Z\r\n"
                        "RRULE:FREQ=SECONDLY;BYMONTH=3;COUNT=10000000\r\nEND:VEVENT\r\n",
                        i);
  serve(ics_feed_text(body + reading_event("normal", 12)));
  const auto read_events = [&] {
    std::ifstream in(events_file);
    return static_cast<int>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
  };
  auto feed = provider(NIMBREL_ICS_TEST_READER);
  auto first = feed->events_for_day(day("2025-03-10"));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().describe(), "the feed's rules take more than 1000000 steps for a day");
  const int events_read = read_events();
  EXPECT_GT(events_read, 0);
  auto again = feed->events_for_day(day("2025-03-10"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().describe(), first.error().describe());
  EXPECT_EQ(read_events(), events_read);
  // Another day is read: there the rules are cheap (they begin after it).
  auto before = feed->events_for_day(day("2025-03-08"));
  ASSERT_TRUE(before) << before.error().describe();
  EXPECT_GT(read_events(), events_read);
  EXPECT_EQ(reader_starts(), 1);
}

// A master reads the RECURRENCE-ID of each of its overrides to take the occurrence it moved out
// of its series: a reader that fails there fails on the override, not the master. Left out, the
// override's RECURRENCE-ID is read once more; failing there again, it is not read at all (the
// occurrence it moved comes back), and the master's series stays.
TEST_F(FeedReaderFailure, AMastersReadingOfAnOverrideBlamesTheOverride) {
  serve(ics_feed_text(moved_weekly("crash-rid-1") + reading_event("normal", 12)));
  CapturedLog log("nimbrel::calendar::ics");
  auto feed = provider(NIMBREL_ICS_TEST_READER);
  auto moved_day = feed->events_for_day(day("2025-03-10"));
  ASSERT_TRUE(moved_day) << moved_day.error().describe();
  std::vector<std::string> ids;
  for (const auto& e : *moved_day) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"crash-rid-1/2025-03-10T09:00:00+01:00", "normal/2025-03-10T12:00:00+01:00"}));
  EXPECT_EQ(count_of(log.text(), std::string("ICS event crash-rid-1 could not be read: ") + kCrashed), 2u) << log.text();
  EXPECT_EQ(reader_starts(), 3);
  auto next_week = feed->events_for_day(day("2025-03-17"));
  ASSERT_TRUE(next_week) << next_week.error().describe();
  ASSERT_EQ(next_week->size(), 1u);
  EXPECT_EQ((*next_week)[0].id, "crash-rid-1/2025-03-17T09:00:00+01:00");
  EXPECT_EQ(reader_starts(), 3);
}

// A zone of the feed's own that crashes libical as it works out the zone's changes (an
// observance rule of BYWEEKNO=-53), named by six ordinary events: the zone is what failed, not
// the event that named it first. Left out, its TZID is one nothing defines: the six events are
// read in local time, each after the warning, beside the normal event, on the first read.
TEST_F(FeedReaderFailure, AZoneThatCrashesTheReaderIsLeftOut) {
  std::string body =
      "BEGIN:VTIMEZONE\r\nTZID:Faulting\r\nBEGIN:STANDARD\r\nDTSTART:20240101T031349\r\n"
      "TZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nRRULE:FREQ=YEARLY;BYWEEKNO=-53\r\nEND:STANDARD\r\n"
      "END:VTIMEZONE\r\n";
  for (int i = 0; i < 6; ++i)
    body += std::format("BEGIN:VEVENT\r\nUID:zoned-{}\r\nSUMMARY:Zoned\r\nDTSTART;TZID=Faulting:20250310T{:02}0000\r\n"
                        "END:VEVENT\r\n",
                        i, 8 + i);
  serve(ics_feed_text(body + "BEGIN:VEVENT\r\nUID:normal\r\nSUMMARY:Planning\r\nDTSTART:20250310T150000\r\n"
                             "END:VEVENT\r\n"));
  CapturedLog log("nimbrel::calendar::ics");
  auto events = provider(NIMBREL_ICS_READER)->events_for_day(day("2025-03-10"));
  ASSERT_TRUE(events) << events.error().describe();
  std::vector<std::string> read;
  for (const auto& e : *events) read.push_back(e.id + " " + format_rfc3339(e.start));
  EXPECT_EQ(read, (std::vector<std::string>{"zoned-0 2025-03-10T08:00:00+01:00", "zoned-1 2025-03-10T09:00:00+01:00",
                                            "zoned-2 2025-03-10T10:00:00+01:00", "zoned-3 2025-03-10T11:00:00+01:00",
                                            "zoned-4 2025-03-10T12:00:00+01:00", "zoned-5 2025-03-10T13:00:00+01:00",
                                            "normal 2025-03-10T15:00:00+01:00"}));
  EXPECT_EQ(count_of(log.text(), std::string("ICS time zone Faulting could not be read: ") + kCrashed), 1u)
      << log.text();
  EXPECT_EQ(log.text().find("ICS event"), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("unknown ICS TZID Faulting; treating 20250310T130000 as local time"), std::string::npos)
      << log.text();
}

// A feed's own zones whose observances' rules never give a day, or none but in DTSTART's own month
// outside BYMONTH, are read as libical reads them (each such rule changes its zone at its DTSTART
// alone), without the search libical makes for that day, to the year 20000, as it works a zone
// out: up to a second a rule, the zones well within their budget of changes. Two dozen took the
// reader past its processor time, and the day failed whole.
TEST_F(FeedReaderFailure, ZonesOfRulesThatNeverGiveADayAreRead) {
  // Two that never give a day, one whose only days lie in DTSTART's own month, outside BYMONTH.
  constexpr const char* kRules[] = {"FREQ=MONTHLY;BYMONTHDAY=-30,6,-1;BYDAY=2WE", "FREQ=MONTHLY;BYMONTHDAY=1;BYSETPOS=7",
                                    "FREQ=MONTHLY;BYMONTH=2;BYMONTHDAY=30"};
  std::string body, meetings;
  std::vector<std::string> expected;
  for (int i = 0; i < 24; ++i) {
    body += std::format("BEGIN:VTIMEZONE\r\nTZID:Never {}\r\nBEGIN:STANDARD\r\nDTSTART:{}0130T000000\r\n"
                        "TZOFFSETFROM:+0300\r\nTZOFFSETTO:+0300\r\nRRULE:{}\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n",
                        i, 2000 + i, kRules[i % 3]);
    meetings += std::format(
        "BEGIN:VEVENT\r\nUID:zoned-{0}\r\nSUMMARY:Zoned\r\nDTSTART;TZID=Never {0}:20250310T100000\r\nEND:VEVENT\r\n", i);
    expected.push_back(std::format("zoned-{} 2025-03-10T08:00:00+01:00", i));
  }
  expected.push_back("normal 2025-03-10T15:00:00+01:00");
  serve(ics_feed_text(body + meetings +
                      "BEGIN:VEVENT\r\nUID:normal\r\nSUMMARY:Planning\r\nDTSTART:20250310T150000\r\nEND:VEVENT\r\n"));
  CapturedLog log("nimbrel::calendar::ics");
  auto events = provider(NIMBREL_ICS_READER)->events_for_day(day("2025-03-10"));
  ASSERT_TRUE(events) << events.error().describe();
  std::vector<std::string> read;
  for (const auto& e : *events) read.push_back(e.id + " " + format_rfc3339(e.start));
  EXPECT_EQ(read, expected);
  EXPECT_EQ(log.text(), "");
}

// A feed's own zones are worked out once each, under notes of their own, within one budget they
// share: what an event needs of its zone does not grow with the zone's observances, and a zone
// past the budget is read as a TZID nothing defines (local time, after its warning) while the
// rest of the feed is read. The first read keeps every event and the normal meeting, and blames no
// event.
TEST_F(FeedReaderFailure, AFeedsOwnZonesShareOneBudget) {
  // Prague's rules since 1601, as calendar programs write them.
  const auto small_zone = [](const std::string& tzid) {
    return std::format(
        "BEGIN:VTIMEZONE\r\nTZID:{}\r\nBEGIN:STANDARD\r\nDTSTART:16011028T030000\r\n"
        "RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=10\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\n"
        "BEGIN:DAYLIGHT\r\nDTSTART:16010325T020000\r\nRRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=3\r\n"
        "TZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n",
        tzid);
  };
  // 100,000 observances of one offset, a day apart from 1800 on.
  std::string many = "BEGIN:VTIMEZONE\r\nTZID:Many\r\n";
  for (int i = 0; i < 100'000; ++i)
    many += std::format("BEGIN:STANDARD\r\nDTSTART:{:%Y%m%d}T000000\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0100\r\n"
                        "END:STANDARD\r\n",
                        std::chrono::sys_days{std::chrono::year{1800} / 1 / 1} + std::chrono::days{i});
  many += "END:VTIMEZONE\r\n";
  std::string daily_in_many;
  for (int i = 0; i < 1000; ++i)
    daily_in_many += std::format("BEGIN:VEVENT\r\nUID:many-{}\r\nDTSTART;TZID=Many:20250301T{:02}{:02}00\r\n"
                                 "RRULE:FREQ=DAILY\r\nEND:VEVENT\r\n",
                                 i, 6 + i / 60 % 12, i % 60);
  std::string small_zones, once_each;
  for (int i = 0; i < 3000; ++i) {
    small_zones += small_zone(std::format("Zone {}", i));
    once_each += std::format("BEGIN:VEVENT\r\nUID:once-{}\r\nDTSTART;TZID=Zone {}:20250310T{:02}{:02}00\r\n"
                             "END:VEVENT\r\n",
                             i, i, 6 + i / 60 % 12, i % 60);
  }
  struct Case {
    const char* name;
    std::string body;
    std::size_t events;
    bool zones_left_out;
  };
  const Case cases[] = {
      {"1,000 daily events naming a zone of 100,000 observances", many + daily_in_many, 1000, false},
      {"3,000 small zones, each named once", small_zones + once_each, 3000, true},
  };
  // (Under the sanitizers these parses take several times the request's processor time.)
  const HeavyReadReader heavy;
  const char* reader = heavy.program;
  for (const auto& c : cases) {
    serve(ics_feed_text(c.body + "BEGIN:VEVENT\r\nUID:normal\r\nSUMMARY:Planning\r\n"
                                 "DTSTART;TZID=Europe/Prague:20250310T150000\r\nEND:VEVENT\r\n"));
    CapturedLog log("nimbrel::calendar::ics");
    auto events = provider(reader)->events_for_day(day("2025-03-10"));
    ASSERT_TRUE(events) << c.name << ": " << events.error().describe();
    EXPECT_EQ(events->size(), c.events + 1) << c.name;
    EXPECT_TRUE(lists_normal(*events)) << c.name;
    // Read in the zone or in local time, each event keeps its time: Prague's offsets are the zones'.
    EXPECT_TRUE(std::ranges::all_of(*events, [](const CalendarEvent& e) {
      return e.start.offset == std::chrono::hours{1} && format_rfc3339(e.start).starts_with("2025-03-10T");
    })) << c.name;
    // No event is blamed (a zone may be, by the reader's limit of one part on a slow machine: it is
    // then read as local time too).
    EXPECT_EQ(log.text().find("ICS event"), std::string::npos) << c.name << ": " << log.text().substr(0, 2000);
    EXPECT_EQ(log.text().find("unknown ICS TZID Zone ") != std::string::npos, c.zones_left_out)
        << c.name << ": " << log.text().substr(0, 2000);
  }
}

// The reader's warnings reach the log cut to what an answer carries: a few of one event and a
// line that counts the rest, each cut to a KiB, and at most a hundred in all, the last counting
// the rest; every event is read all the same.
TEST_F(FeedReaderFailure, TheReadersWarningsAreCut) {
  const std::string long_tzid(2000, 'z');
  std::string body = std::format("BEGIN:VEVENT\r\nUID:long\r\nDTSTART;TZID={}:20250310T080000\r\nEND:VEVENT\r\n",
                                 long_tzid);
  std::string dates;
  for (int i = 0; i < 10; ++i) dates += std::format("{}20250310T1{}0000", i ? "," : "", i);
  body += "BEGIN:VEVENT\r\nUID:many\r\nDTSTART;TZID=Nowhere:20250310T090000\r\nRDATE;TZID=Nowhere:" + dates +
          "\r\nEND:VEVENT\r\n";
  for (int i = 0; i < 150; ++i)
    body += std::format("BEGIN:VEVENT\r\nUID:single-{}\r\nDTSTART;TZID=Nowhere-{}:20250310T200000\r\nEND:VEVENT\r\n",
                        i, i);
  CapturedLog log("nimbrel::calendar::ics");
  calendar::ics::FeedReader reader(NIMBREL_ICS_READER, kRoomyWalls);
  auto events = reader.events(std::make_shared<const calendar::ics::FeedText>(ics_feed_text(body)), day("2025-03-10"));
  ASSERT_TRUE(events) << events.error().describe();
  EXPECT_EQ(events->size(), 1u + 11u + 150u);
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = log.text().find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(log.text().substr(at, end - at));
  ASSERT_EQ(lines.size(), calendar::ics::wire::kMostWarnings);
  EXPECT_EQ(lines[0].size(), calendar::ics::wire::kLongestWarning);
  EXPECT_TRUE(lines[0].starts_with("unknown ICS TZID zzz")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("\u2026")) << lines[0];
  EXPECT_EQ(lines[1], "unknown ICS TZID Nowhere; treating 20250310T090000 as local time");
  EXPECT_EQ(lines[4], "ICS event many: 8 more warnings");
  EXPECT_EQ(lines[5], "unknown ICS TZID Nowhere-0; treating 20250310T200000 as local time");
  EXPECT_EQ(lines[98], "unknown ICS TZID Nowhere-93; treating 20250310T200000 as local time");
  EXPECT_EQ(lines[99], "ICS feed: 56 more warnings");
}

// Every text comes from the reader valid UTF-8, so what its caps count is what the program holds:
// a UID or a TZID in Latin-1 of hundreds to thousands of bytes, quoted in a warning (an event
// without DTSTART, an unknown TZID, the line that counts an event's further warnings), is cut after it is
// repaired, and the day, with its normal meeting, is read.
TEST_F(FeedReaderFailure, WarningsQuotingLatinOneTextsKeepTheDay) {
  const std::string normal =
      "BEGIN:VEVENT\r\nUID:normal\r\nSUMMARY:Planning\r\nDTSTART:20250310T120000\r\nEND:VEVENT\r\n";
  struct Shape {
    const char* name;
    std::string (*event)(const std::string& latin);
  };
  const Shape shapes[] = {
      {"no DTSTART",
       [](const std::string& latin) {
         return "BEGIN:VEVENT\r\nUID:" + latin + "\r\nSUMMARY:Undated\r\nEND:VEVENT\r\n";
       }},
      {"an unknown TZID",
       [](const std::string& latin) {
         return "BEGIN:VEVENT\r\nUID:zoned\r\nDTSTART;TZID=" + latin + ":20250310T090000\r\nEND:VEVENT\r\n";
       }},
      {"an event's further warnings counted",
       [](const std::string& latin) {
         return "BEGIN:VEVENT\r\nUID:" + latin +
                "\r\nDTSTART;TZID=Nowhere:20250310T080000\r\nRDATE;TZID=Nowhere:20250310T100000,20250310T110000,"
                "20250310T130000,20250310T140000\r\nEND:VEVENT\r\n";
       }},
  };
  for (const auto& shape : shapes)
    for (const std::size_t size : {200, 330, 700, 1024, 1500, 3000}) {
      SCOPED_TRACE(std::format("{}, {} bytes", shape.name, size));
      CapturedLog log("nimbrel::calendar::ics");
      calendar::ics::FeedReader reader(NIMBREL_ICS_READER, kRoomyWalls);
      const std::string latin = "caf" + std::string(size - 3, '\xE9');
      auto events = reader.events(
          std::make_shared<const calendar::ics::FeedText>(ics_feed_text(shape.event(latin) + normal)), day("2025-03-10"));
      ASSERT_TRUE(events) << events.error().describe();
      EXPECT_TRUE(lists_normal(*events)) << ::testing::PrintToString(ids_of(*events));
      EXPECT_NE(log.text().find("caf\uFFFD\uFFFD"), std::string::npos) << log.text().substr(0, 200);
      for (std::size_t at = 0, end; (end = log.text().find('\n', at)) != std::string::npos; at = end + 1)
        EXPECT_LE(end - at, calendar::ics::wire::kLongestWarning);
    }
}

// What a day holds is what a day can show: an event whose occurrences would take a day's events
// past a few MiB (a Latin-1 title of 300 KiB, 900 KiB repaired, in 100 occurrences; UIDs of 6 KB
// in each of 96 occurrence ids; titles of 10 KB in 100 occurrences) is left out, by the reader,
// and the day's normal meeting kept, on every day asked: what the program takes in for a day
// stays within 4 MiB, and it logs at most a hundred warnings for it.
TEST_F(FeedReaderFailure, ADayHoldsWhatADayCanShow) {
  constexpr std::uint64_t kDayHolds = 4 * 1024 * 1024;
  for (const auto& feed : nimbrel::testing::large_answer_feeds(day("2025-03-10"))) {
    SCOPED_TRACE(feed.name);
    calendar::ics::FeedReader reader(NIMBREL_ICS_READER, kRoomyWalls);
    const auto text = std::make_shared<const calendar::ics::FeedText>(feed.text);
    for (const char* date : {"2025-03-10", "2025-03-11", "2025-03-12"}) {
      CapturedLog log("nimbrel::calendar::ics");
      auto events = reader.events(text, day(date));
      ASSERT_TRUE(events) << date << ": " << events.error().describe();
      std::uint64_t held = 0;
      for (const auto& e : *events) held += calendar::ics::held_bytes(e.title.size(), e.id.size());
      EXPECT_LE(held, kDayHolds) << date;
      EXPECT_LE(count_of(log.text(), "\n"), calendar::ics::wire::kMostWarnings) << date;
      if (std::string_view(date) == "2025-03-10") {
        EXPECT_TRUE(lists_normal(*events)) << date;
      }
    }
  }
}

// What libical or the text's mend once read in time growing with the square of a line's length,
// a normal meeting before it, reads within the reader's own limits, the meeting kept: a last
// line of 4 MiB with no line break after it, with lines ending in CR LF or in a bare CR (libical
// looked for an LF through the rest of the text for each 78 bytes it read of that line; 8 MiB took
// tens of seconds, and the reader ran out of time), and an RRULE of 4 MiB of rule parts, each
// named once (each name was looked for among all those before it: 1 MiB took 10 s).
TEST_F(FeedReaderFailure, LongLinesReadWithinTheReadersOwnLimits) {
  const std::string normal = nimbrel::testing::normal_event(day("2025-03-10"));
  const std::string trailer = "X-TRAILER:" + std::string(4 * 1024 * 1024, 'a');
  std::string rule = "RRULE:FREQ=DAILY";
  for (int i = 0; rule.size() < 4 * 1024 * 1024; ++i) rule += std::format(";X{}=1", i);
  std::string bare_cr = ics_feed_text(normal);
  std::erase(bare_cr, '\n');
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"a long last line, CR LF", ics_feed_text(normal) + trailer},
      {"a long last line, bare CR", bare_cr + trailer},
      {"a long rule", ics_feed_text(normal + "BEGIN:VEVENT\r\nUID:parts\r\nDTSTART:20250311T090000Z\r\n" + rule +
                                    "\r\nEND:VEVENT\r\n")},
  };
  for (const auto& c : cases) {
    calendar::ics::FeedReader reader(NIMBREL_ICS_READER);
    auto events = reader.events(std::make_shared<const calendar::ics::FeedText>(c.text), day("2025-03-10"));
    ASSERT_TRUE(events) << c.name << ": " << events.error().describe();
    EXPECT_EQ(ids_of(*events), std::vector<std::string>{"normal"}) << c.name;
  }
}

// Without its reader program (a folder in its place) no feed can be read: the read fails.
TEST_F(FeedReaderFailure, WithoutItsReaderProgramAReadFails) {
  serve(ics_feed_text(reading_event("normal", 12)));
  const auto folder = dir_.path() / "nimbrel-ics-reader";
  std::filesystem::create_directory(folder);
  for (const auto& program : {folder, dir_.path() / "missing"}) {
    auto events = provider(program.c_str())->events_for_day(day("2025-03-10"));
    ASSERT_FALSE(events) << program;
    EXPECT_EQ(events.error().message(), "read ICS feed") << program;
    EXPECT_EQ(events.error().chain().at(1), "start the feed reader") << events.error().describe();
  }
}

TEST_F(FeedReaderFailure, AnOverrideDropsAlone) {
  // A weekly meeting whose occurrence of 10 March moved to the afternoon; the reader dies on the
  // moved occurrence only.
  serve(ics_feed_text(moved_weekly("crash-moved-1") + reading_event("normal", 12)));
  CapturedLog log("nimbrel::calendar::ics");
  auto feed = provider(NIMBREL_ICS_TEST_READER);
  auto moved_day = feed->events_for_day(day("2025-03-10"));
  ASSERT_TRUE(moved_day) << moved_day.error().describe();
  // The moved occurrence is left out, and the one it replaced stays replaced.
  EXPECT_EQ(ids_of(*moved_day), (std::vector<std::string>{"normal"}));
  EXPECT_NE(log.text().find(std::string("ICS event crash-moved-1 could not be read: ") + kCrashed), std::string::npos)
      << log.text();
  auto next_week = feed->events_for_day(day("2025-03-17"));
  ASSERT_TRUE(next_week) << next_week.error().describe();
  ASSERT_EQ(next_week->size(), 1u);
  EXPECT_EQ((*next_week)[0].id, "crash-moved-1/2025-03-17T09:00:00+01:00");
}

TEST_F(FeedReaderFailure, RetriesThenTheReadFailsWholeAndTheNextGoesOn) {
  std::string body;
  for (int i = 1; i <= 5; ++i) body += reading_event(std::format("crash-{}", i), 8 + i);
  serve(ics_feed_text(body + reading_event("normal", 15)));
  CapturedLog log("nimbrel::calendar::ics");
  auto feed = provider(NIMBREL_ICS_TEST_READER);
  auto first = feed->events_for_day(day("2025-03-10"));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "read ICS feed");
  ASSERT_EQ(first.error().chain().size(), 2u) << first.error().describe();
  EXPECT_TRUE(first.error().chain()[1].starts_with(kCrashed)) << first.error().describe();
  EXPECT_EQ(reader_starts(), 1 + calendar::ics::kRetries);
  EXPECT_EQ(count_of(log.text(), "ICS event crash-"), std::size_t(1 + calendar::ics::kRetries)) << log.text();

  // The next read leaves out what the first learnt, and learns the last one.
  auto second = feed->events_for_day(day("2025-03-11"));
  ASSERT_TRUE(second) << second.error().describe();
  EXPECT_EQ(ids_of(*second), (std::vector<std::string>{"normal"}));
  EXPECT_EQ(reader_starts(), 3 + calendar::ics::kRetries);
  EXPECT_EQ(count_of(log.text(), "ICS event crash-"), std::size_t(2 + calendar::ics::kRetries)) << log.text();
}

TEST_F(FeedReaderFailure, AFailureOfTheWholeTextFailsItsNextReadsAtOnce) {
  ScopedEnv crash("NIMBREL_TEST_READER", "crash-at-start");
  serve(ics_feed_text(reading_event("normal", 12)));
  auto feed = provider(NIMBREL_ICS_TEST_READER);
  auto first = feed->events_for_day(day("2025-03-10"));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "read ICS feed");
  EXPECT_TRUE(first.error().chain().at(1).starts_with(kCrashed)) << first.error().describe();
  EXPECT_EQ(reader_starts(), 1);

  auto again = feed->events_for_day(day("2025-03-11"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().describe(), first.error().describe());
  // A new download of the same text is the same text.
  now_ += 60s;
  auto downloaded = feed->events_for_day(day("2025-03-12"));
  ASSERT_FALSE(downloaded);
  EXPECT_EQ(reader_starts(), 1);

  // Another text is read anew.
  serve(ics_feed_text(reading_event("normal", 13)));
  now_ += 60s;
  ASSERT_FALSE(feed->events_for_day(day("2025-03-12")));
  EXPECT_EQ(reader_starts(), 2);
}

TEST_F(FeedReaderFailure, OneReaderServesABodyAndItsWarningsReachTheLog) {
  serve(ics_feed_text("X-WR-CALNAME:Team\\, shared\r\n" + reading_event("normal", 12) +
                     "BEGIN:VEVENT\r\nUID:undated\r\nSUMMARY:No start\r\nEND:VEVENT\r\n"));
  CapturedLog log("nimbrel::calendar::ics");
  auto feed = provider(NIMBREL_ICS_TEST_READER);
  for (int d = 10; d <= 16; ++d) {
    auto events = feed->events_for_day(day(std::format("2025-03-{}", d)));
    ASSERT_TRUE(events) << events.error().describe();
    EXPECT_EQ(ids_of(*events), (std::vector<std::string>{"normal"}));
  }
  EXPECT_EQ(reader_starts(), 1);
  EXPECT_EQ(count_of(log.text(), "ICS event undated has no DTSTART; skipping\n"), 7u) << log.text();

  // A connect's check downloads afresh: a reader for the new body, asked the day and the name.
  auto name = feed->check(day("2025-03-10"));
  ASSERT_TRUE(name) << name.error().describe();
  EXPECT_EQ(*name, "Team, shared");
  EXPECT_EQ(reader_starts(), 2);
  // A failure of the feed itself is the reader's answer, as the program's own reading gave it.
  serve("<html>not a calendar</html>");
  now_ += 60s;
  auto text = feed->events_for_day(day("2025-03-10"));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().describe(), "not an iCalendar document");
}

// The reader program itself: it answers what it is asked and ends, freeing nothing, when its
// input closes.
TEST(FeedReaderProgram, AnswersAndEndsWhenItsInputCloses) {
  UniqueFd note(::memfd_create("note", MFD_CLOEXEC));
  ASSERT_TRUE(note.valid());
  ASSERT_EQ(::ftruncate(note.get(), calendar::ics::wire::kNoteBytes), 0);
  const int inherit[] = {note.get()};
  auto child = spawn_piped({NIMBREL_ICS_READER}, {}, inherit);
  ASSERT_TRUE(child) << child.error().describe();
  const std::string text = ics_feed_text(reading_event("normal", 12));
  const std::string input = std::format("text {}\n{}day 2025-03-10\n", text.size(), text);
  ASSERT_EQ(::write(child->in.get(), input.data(), input.size()), static_cast<ssize_t>(input.size()));
  std::string answer;
  char chunk[4096];
  while (answer.size() < calendar::ics::wire::kHeaderBytes ||
         answer.size() < calendar::ics::wire::kHeaderBytes +
                             calendar::ics::wire::parse_header(std::span<const char, 16>(answer.data(), 16))->length) {
    const ssize_t n = ::read(child->out.get(), chunk, sizeof chunk);
    ASSERT_GT(n, 0);
    answer.append(chunk, static_cast<std::size_t>(n));
  }
  auto decoded = calendar::ics::wire::decode(calendar::ics::wire::AnswerKind::Events,
                                             std::string_view(answer).substr(calendar::ics::wire::kHeaderBytes));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(ids_of(decoded->events), (std::vector<std::string>{"normal"}));
  child->in.reset();
  const auto end = nimbrel::reap(child->pid);
  EXPECT_EQ(end.exit_code, 0);
  EXPECT_EQ(end.signal, std::nullopt);
}

// The real reader on each feed that makes libical crash or hold a core, or hurts the program
// around the reader: read for its day, and connected as a feed (read for today). The normal event
// is kept; a feed that may fail its read (budgets run out) fails it whole or keeps it.
class FeedReaderHostile : public FeedServer, public ::testing::WithParamInterface<int> {};

TEST_P(FeedReaderHostile, TheProgramLivesAndTheNormalEventIsKept) {
  const auto feeds = nimbrel::testing::hostile_feeds(day("2025-03-10"));
  ASSERT_EQ(feeds.size(), std::size_t(nimbrel::testing::kHostileFeeds));
  const auto& hostile = feeds[static_cast<std::size_t>(GetParam())];
  SCOPED_TRACE(hostile.name);
  serve(hostile.text);
  auto feed = provider(NIMBREL_ICS_READER);
  auto events = feed->events_for_day(day("2025-03-10"));
  if (!hostile.may_fail || events) {
    ASSERT_TRUE(events) << events.error().describe();
    EXPECT_TRUE(lists_normal(*events)) << ::testing::PrintToString(ids_of(*events));
  }

  const Date today = local_date(LocalTime::now());
  serve(nimbrel::testing::hostile_feeds(today)[static_cast<std::size_t>(GetParam())].text);
  auto secrets = std::make_shared<nimbrel::testing::FakeSecretStore>();
  calendar::connect::SystemServices services(secrets, {.ics_reader = NIMBREL_ICS_READER, .ics_walls = kRoomyWalls});
  engine::Engine engine;
  auto label = calendar::connect::connect_ics(services, engine, url());
  if (hostile.may_fail && !label) return;
  ASSERT_TRUE(label) << label.error().describe();
  EXPECT_EQ(*label, "127.0.0.1");
  // (A snapshot fails when the source does, where the day's own listing falls back to nothing.)
  const auto listed = engine.events_snapshot({ProviderKind::Ics}, today, LocalTime::now());
  if (hostile.may_fail && !listed) return;
  ASSERT_TRUE(listed) << listed.error().describe();
  EXPECT_TRUE(lists_normal(*listed)) << ::testing::PrintToString(ids_of(*listed));
}

INSTANTIATE_TEST_SUITE_P(Feeds, FeedReaderHostile, ::testing::Range(0, nimbrel::testing::kHostileFeeds));

}  // namespace
