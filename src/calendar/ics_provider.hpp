#pragma once
// The calendar source of one iCalendar feed at an https address. The address is a secret (it
// is kept in the keychain): it appears in no log line and no error text.
//
// Threads and locks: `events_for_day` and `check` run on any thread; the body lock is held across a
// download, so concurrent callers wait for a running download and then reuse its body; reading
// runs without a lock (ics_feed_reader.hpp has its own leaf locks).
//
// `ics_provider` (`ics::IcsProvider`): one GET of the feed through `http::send` (User-Agent
// "nimbrel/0.3.3", 20 s, at most 10 MiB, no redirect to http), "fetch ICS feed" over the client's
// error for any failure or a status of 400 and above; the body is reused for 60 s (a clock seam)
// under the body lock, held across the download so concurrent callers share one. A connect's
// `check(date)` downloads afresh (the body kept likewise), has a feed reader read the feed for the
// date, then ask it the calendar's name: the name, or the read's failure. The program never parses
// a feed itself: every read (the days, the check, the calendar's name) goes to a feed reader
// (`FeedReader`, ics_feed_reader.hpp), the program `nimbrel-ics-reader` beside the running one or
// the one the constructor names (the tests' seam); one reader serves a body while it is reused, so
// a week's reads parse it once, and the events' texts come out of it valid UTF-8 (ics_wire.hpp). A
// reader that crashes or overruns its limits drops only the event or the zone of the feed's own it
// was reading, or fails the read whole ("read ICS feed: the reader crashed (signal 11)"), as does a
// step budget run out; the engine then falls back to its cache. The address never reaches a log
// line or an error text. Tested against the loopback HTTPS server with the real reader and a test
// reader that fails on chosen events.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "calendar/event.hpp"
#include "calendar/ics_feed_reader.hpp"
#include "calendar/ics_reader_process.hpp"
#include "core/error.hpp"
#include "core/program_version.hpp"

namespace nimbrel::calendar::ics {

// The feed request: its time limit, the largest body taken, and the user agent sent.
inline constexpr std::chrono::milliseconds kFetchTimeout = std::chrono::seconds(20);
inline constexpr std::uint64_t kMaxFeedBytes = 10 * 1024 * 1024;
inline constexpr const char* kUserAgent = kProductToken;
// A downloaded body is reused while it is younger than this.
inline constexpr std::chrono::seconds kReuseFor{60};

class IcsProvider final : public CalendarProvider {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `url`: the feed address, already checked and normalised. `reader`: the feed reader program
  // (a test seam). `now`: the monotonic clock (a test seam). `walls`: the reader's wall-clock
  // limits (a test seam).
  explicit IcsProvider(std::string url, std::filesystem::path reader = reader_beside_program(),
                       Clock now = [] { return std::chrono::steady_clock::now(); }, ReaderWalls walls = {});

  ProviderKind kind() const override { return ProviderKind::Ics; }
  // The feed's events of `date` from a download younger than 60 s or a new one. A failed
  // download keeps the older body (not used once it is 60 s old) and fails with "fetch ICS
  // feed" over the client's error; a failed read with "read ICS feed" over what happened to
  // the reader (FeedReader).
  Result<std::vector<CalendarEvent>> events_for_day(Date date) override;

  // A connect's check: one GET of the feed, read for `date` through the feed reader (as
  // events_for_day reads it), then its calendar name asked; gives the name, none when it has none.
  // The download fails with "fetch ICS feed" over a transport failure, a time-out, a status of 400
  // or above, a body over 10 MiB or a redirect from https to http. The body is kept, so a day asked
  // for within 60 s (right after connecting) needs no second download.
  Result<std::optional<std::string>> check(Date date);

 private:
  struct Body {
    std::chrono::steady_clock::time_point fetched_at;
    std::shared_ptr<const FeedText> text;
  };

  // The GET itself; stores nothing.
  Result<std::string> download() const;

  std::string url_;
  Clock now_;
  FeedReader reader_;
  std::mutex body_mu_;
  std::optional<Body> body_;  // guarded by body_mu_
};

}  // namespace nimbrel::calendar::ics
