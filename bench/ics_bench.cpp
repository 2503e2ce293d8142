// What reading an iCalendar feed for one day costs, in processor time of the reading thread:
//  - 300 plain events beside 250 dense counted rules (every 5 minutes since 2020, each giving
//    the day's first 100 instances: 25,000 occurrences, which the day's hold keeps whole), and
//    the ratio of a dense rule to a plain event (300 rules, as earlier builds read, gave 30,000,
//    past the hold);
//  - a feed whose own zone changes every minute (refused, so read as local time);
//  - 20 never-matching BYSETPOS rules (libical would search to the year 20000 for each as it
//    makes its iterator: the reader finds them never matching and skips them), and whether the
//    reading failed;
//  - a 10 MiB feed of plain events (the figure the reader's processor-time limit is set well
//    above), and 2 MiB and the whole of it with lines ending in a bare CR;
//  - rules that never or seldom match, rules finer than daily with an INTERVAL above 1 (from
//    years back, or counted from months back), and zones that change every hour or minute, each
//    beside a normal event (libical searched on to the rule's end or the 26th century in one call,
//    or to the year 20000 for a monthly or yearly rule as it made the iterator); "hostile" runs
//    these alone, "random" the rules made at random alone;
//  - 2,000 rules made at random from a seed (tests/support/random_rules.hpp), every FREQ with
//    random BY parts, each beside a normal event: the worst of them, and whether any reading
//    left the normal event, or anything, out; and 2,000 sparse monthly and yearly rules (BY parts
//    that name few days: many never match, some once in years) likewise. Each should take well
//    under a second.
// Through the feed reader (the program's own way, ics_feed_reader.hpp), counting the calling
// thread's processor time and the reader's (its process's, once reaped):
//  - a week (seven days) of a 300-event feed, against the same seven readings in the calling
//    thread: the ratio should stay at most 2, and a day should cost the calling thread at most
//    20 ms, passing the text included;
//  - the first day of the 10 MiB feed (the text hashed and passed once);
//  - the feeds that crash libical or hold it for seconds, or hurt the program around the reader
//    (tests/support/hostile_feeds.hpp, with its feeds of large answers), each beside a normal
//    event, for its day and the two after it: the reader's time, the calling thread's (at most
//    20 ms a day), the program's peak memory during the reads above a plain feed's (at most
//    200 MiB; the peak is reset through /proc/self/clear_refs), the warnings the program logged,
//    and whether a read that did not fail missed its normal event; and on the days after the
//    first, what the calling thread pays for a day: its processor time (beside a small feed's),
//    its minor page faults (getrusage RUSAGE_THREAD; at most the day's hold / 4 KiB) and the bytes
//    it took in (the day's events as held; at most the day's hold).
//  - the feeds of a feed's own zones ("zones"; zone_feeds says which), each through the reader:
//    its processor time and whether every day read with the normal meeting; "zone-requests
//    FOLDER" writes them as the reader program's input, to time it as a whole process beside
//    another build's reader (a 4 KiB file on descriptor 3 for its note).
//    Measured on 16 December 2026, each "zone-requests" file read by a whole reader process, five
//    runs in turn with an older build's reader (46f8052, which reads own zones by the earlier
//    rules; 08a735d for the 5,000-zone feed, on which 46f8052 runs out of processor time), 8
//    cores at a load average of 17 to 30 (46 to 48 for the eleven-run repeats): the medians of
//    the reader's processor time and peak memory, the older build's in brackets, and the median
//    ratio of the pairs' processor times:
//      400 copies of a client's zone                  0.28 s (0.24)   0.95   17.5 MiB (17.6)
//      60 copies of a zone from the year 1            0.24 s (0.26)   0.87   13.3 MiB (13.5)
//      two zones under one TZID (249,000 RDATEs)      2.14 s (2.28)   0.99    107 MiB (107)
//      27 bounded yearly pairs                        0.19 s (0.13)   1.41   12.8 MiB (11.3)
//        eleven runs                                  0.13 s (0.10)   1.38
//      60 bounded yearly pairs                        0.20 s (0.14)   1.36   13.1 MiB (11.3)
//        eleven runs                                  0.12 s (0.09)   1.34
//      16 zones of 46 bounded observances             0.29 s (0.35)   0.93   15.9 MiB (16.1)
//      40 zones of 46 bounded observances             0.69 s (0.79)   0.91   21.6 MiB (21.6)
//      100 zones of 46 bounded observances            1.18 s (1.24)   1.01   35.4 MiB (35.3)
//      100 database zones change by change            0.61 s (0.58)   1.10   35.4 MiB (35.4)
//      187 client zones                               2.16 s (2.32)   0.97   23.2 MiB (23.3)
//      20 zones of BYWEEKNO from the year 1           0.49 s (0.46)   1.07   14.0 MiB (13.8)
//      COUNT, BYWEEKNO and BYSETPOS rules             0.18 s (0.12)   1.38   12.6 MiB (11.3)
//        eleven runs                                  0.13 s (0.09)   1.43
//      an X- component's offset, hourly, twice daily  0.17 s (2.33)   0.08   12.9 MiB (12.8)
//      rules that never give a day, three reads       0.14 s (0.31)   0.43   12.6 MiB (12.5)
//      5,000 zones of +2147483647 (against 08a735d)   0.93 s (1.17)   0.80   38.8 MiB (41.7)
//    Where the older build is a third faster (the bounded pairs; the COUNT, BYWEEKNO and BYSETPOS
//    rules), it refused the zones this one works out (their meetings read as local time, with
//    warnings); its 11.3 MiB there is the least a process measures.
//    Measured on 17 December 2026 likewise (a reader started through the build root's entry, about
//    0.3 s of it system time; five runs in turn, three against d63ca65; load average 17 to 28), the
//    medians of the reader's user time for the zones of BYWEEKNO without BYDAY from the year 1:
//      200 zones     3.31 s (72af53a 0.36 s, ratio 8.4)    3.54 s (d63ca65 4.19 s, ratio 0.79)
//      1,000 zones   3.41 s (72af53a 0.46 s, ratio 6.4)    3.36 s (d63ca65 11.0 s: out of time)
//    The zones that fit the budget, some 110, are walked and worked out, each at some 10 ms of
//    libical's iterator from the year 1; the next zone's walk stops at what is left, and the zones
//    after it cost nothing. 72af53a charged each such zone past the budget and read all of them
//    as local time; d63ca65 walked every zone's rule to its end before it looked at the budget.
//    Measured on 17 December 2026 likewise, five runs in turn of the readers of 72af53a, d63ca65,
//    da8afeb and this build (load average 22 to 40), the medians of the reader's user time:
//      a week-numbered zone past the budget, then 187 client zones
//                    2.26 s (72af53a 2.20 s, d63ca65 2.55 s, da8afeb 0.48 s)
//      200 zones of BYWEEKNO without BYDAY from the year 1     2.70 s (da8afeb 3.04 s)
//      1,000 of them                                           2.75 s (da8afeb 3.15 s)
//    da8afeb was quick on the first because the walk that stopped took every change left: it read
//    every client zone's meeting as local time. This build, its walks charged to a budget of steps
//    of their own, reads 186 of them in their zones, as 72af53a and d63ca65 did.
// Each figure is the median of a few runs. The first reading of a feed pays for loading the zone
// database and for the heap growing to the events' size (a fault for each new page, costly on a
// virtual machine; malloc keeps the memory only after a few rounds): it is printed beside the
// median of the plain and dense feeds, which take nine readings. TZ is set to Europe/Berlin.
#include <malloc.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <format>
#include <fstream>
#include <map>
#include <memory>
#include <print>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>

#include "calendar/ics.hpp"
#include "calendar/ics_feed_reader.hpp"
#include "core/log.hpp"
#include "tests/support/hostile_feeds.hpp"
#include "tests/support/random_rules.hpp"

using namespace nimbrel;
namespace ics = nimbrel::calendar::ics;

namespace {

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

std::string feed(const std::string& body) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//EN\r\n" + body + "END:VCALENDAR\r\n";
}

std::string vevent(const std::string& lines) { return "BEGIN:VEVENT\r\n" + lines + "END:VEVENT\r\n"; }

struct Run {
  double cpu_ms = 0;
  double first_ms = 0;
  std::vector<calendar::CalendarEvent> events;
  std::string log;
  std::string failure;  // the reading's error, empty when it read
};

constexpr std::chrono::year_month_day kDay{std::chrono::year{2025}, std::chrono::March, std::chrono::day{10}};

// The median of `runs` readings of the feed for the day, with the warnings of the last one.
Run measure(const std::string& text, int runs, const ics::MapLimits& limits = {},
            std::chrono::year_month_day date = kDay) {
  auto logger = log::get("nimbrel::calendar::ics");
  logger->sinks().clear();  // warnings are collected below, not printed
  std::vector<double> times;
  Run last;
  for (int i = 0; i < runs; ++i) {
    std::ostringstream out;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_st>(out);
    sink->set_pattern("%v");
    logger->sinks().push_back(sink);
    logger->set_level(spdlog::level::warn);
    const double t0 = thread_cpu_ms();
    auto events = ics::map_events(text, date, limits);
    times.push_back(thread_cpu_ms() - t0);
    std::erase(logger->sinks(), sink);
    last.failure = events ? "" : events.error().describe();
    last.events = events ? std::move(*events) : std::vector<calendar::CalendarEvent>{};
    last.log = out.str();
  }
  last.first_ms = times.front();
  std::ranges::sort(times);
  last.cpu_ms = times[times.size() / 2];
  return last;
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// A meeting at noon UTC on the day, beside each hostile rule.
std::string normal_event(std::chrono::year_month_day date) {
  const auto day = std::format("{:%Y%m%d}", std::chrono::sys_days{date});
  return vevent(std::format("UID:normal\r\nSUMMARY:Planning\r\nDTSTART:{}T120000Z\r\nDTEND:{}T130000Z\r\n", day, day));
}

bool has_normal(const Run& run) {
  return std::ranges::any_of(run.events, [](const calendar::CalendarEvent& e) { return e.id == "normal"; });
}

// Rules that never or seldom match, read beside a normal event, and a feed's own zones that
// change every hour (from 1970, read in 2200) or every minute.
void hostile() {
  using namespace std::chrono;
  struct Case {
    const char* name;
    std::string lines;
    year_month_day date;
  };
  const auto zone = [](const char* rule) {
    return std::format("BEGIN:VTIMEZONE\r\nTZID:Own\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n"
                       "TZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nRRULE:{}\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n",
                       rule);
  };
  const std::string hours = "0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23";
  std::string minutes;
  for (int m = 0; m < 60; ++m) minutes += std::format("{}{}", m ? "," : "", m);
  const std::vector<Case> cases = {
      {"minutely, 30 February", "DTSTART:19700101T000000Z\r\nRRULE:FREQ=MINUTELY;BYMONTH=2;BYMONTHDAY=30\r\n", kDay},
      {"minutely, Monday 29 February (2016)",
       "DTSTART:19700101T000000Z\r\nRRULE:FREQ=MINUTELY;BYMONTH=2;BYMONTHDAY=29;BYDAY=MO\r\n", 2016y / February / 29},
      {"minutely, Monday 29 February (not the day)",
       "DTSTART:19700101T000000Z\r\nRRULE:FREQ=MINUTELY;BYMONTH=2;BYMONTHDAY=29;BYDAY=MO\r\n", kDay},
      {"hourly, 30 February", "DTSTART:19700101T000000Z\r\nRRULE:FREQ=HOURLY;BYMONTH=2;BYMONTHDAY=30\r\n", kDay},
      {"every 7 s, 30 February", "DTSTART:19700101T000000Z\r\nRRULE:FREQ=SECONDLY;INTERVAL=7;BYMONTH=2;BYMONTHDAY=30\r\n",
       kDay},
      {"every 9 s at 04:18 and 04:20 on the 11th and 20th",
       "DTSTART:20150101T000000Z\r\nRRULE:FREQ=SECONDLY;INTERVAL=9;BYMONTHDAY=20,11;BYHOUR=4;BYMINUTE=18,20\r\n",
       2025y / March / 11},
      {"every 13 s in hour 4, from 2015", "DTSTART:20150101T000000Z\r\nRRULE:FREQ=SECONDLY;INTERVAL=13;BYHOUR=4\r\n", kDay},
      {"every 15 min in 9-16, counted 20, 200 days back",
       "DTSTART:20240822T090000Z\r\nRRULE:FREQ=MINUTELY;INTERVAL=15;BYHOUR=9,10,11,12,13,14,15,16;COUNT=20\r\n", kDay},
      {"secondly, 30 February, a date series",
       "DTSTART;VALUE=DATE:19700101\r\nRRULE:FREQ=SECONDLY;BYMONTH=2;BYMONTHDAY=30\r\n", kDay},
      {"minutely, 30 February, counted from 1970",
       "DTSTART:19700101T000000Z\r\nRRULE:FREQ=MINUTELY;BYMONTH=2;BYMONTHDAY=30;COUNT=5\r\n", kDay},
      {"minutely, 30 February, counted 299,000 minutes",
       "DTSTART:20240814T074000Z\r\nRRULE:FREQ=MINUTELY;BYMONTH=2;BYMONTHDAY=30;COUNT=5\r\n", kDay},
      {"hourly, 30 February, counted 296,000 hours",
       "DTSTART:19910601T000000Z\r\nRRULE:FREQ=HOURLY;BYMONTH=2;BYMONTHDAY=30;COUNT=5\r\n", kDay},
      {"secondly, 30 February, counted 290,000 seconds",
       "DTSTART:20250306T142640Z\r\nRRULE:FREQ=SECONDLY;BYMONTH=2;BYMONTHDAY=30;COUNT=5\r\n", kDay},
      {"monthly, BYSETPOS that never matches",
       "DTSTART:20200131T090000Z\r\nRRULE:FREQ=MONTHLY;BYMONTHDAY=-1;BYSETPOS=7\r\n", kDay},
      {"monthly, 2nd Wednesday on the 6th or an end",
       "DTSTART:20240509T090000Z\r\nRRULE:FREQ=MONTHLY;BYMONTHDAY=-30,6,-1;BYDAY=2WE\r\n", kDay},
      {"monthly, 30 February from January",
       "DTSTART:20240130T090000Z\r\nRRULE:FREQ=MONTHLY;BYMONTH=2;BYMONTHDAY=30\r\n", kDay},
      {"yearly, 30 February", "DTSTART:20200101T090000Z\r\nRRULE:FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=30\r\n", kDay},
      {"monthly, Monday 29 February (2044)",
       "DTSTART:20200101T090000Z\r\nRRULE:FREQ=MONTHLY;BYMONTH=2;BYMONTHDAY=29;BYDAY=MO\r\n", 2044y / February / 29},
      {"own zone changing every hour, in 2200",
       zone(std::format("FREQ=DAILY;BYHOUR={}", hours).c_str()) + "BEGIN:VEVENT\r\nUID:z\r\nDTSTART;TZID=Own:22000310T120000\r\nEND:VEVENT\r\n",
       2200y / March / 10},
      {"own zone changing every minute, in 2200",
       zone(std::format("FREQ=DAILY;BYHOUR={};BYMINUTE={}", hours, minutes).c_str()) +
           "BEGIN:VEVENT\r\nUID:z\r\nDTSTART;TZID=Own:22000310T120000\r\nEND:VEVENT\r\n",
       2200y / March / 10},
  };
  for (const auto& c : cases) {
    const bool is_zone = c.lines.starts_with("BEGIN:VTIMEZONE");
    const std::string body = is_zone ? c.lines : vevent("UID:h\r\n" + c.lines);
    const auto r = measure(feed(body + normal_event(c.date)), 1, {}, c.date);
    std::println("  {:46} {:8.1f} ms  ({} events, normal event {}; {})", c.name, r.cpu_ms, r.events.size(),
                 has_normal(r) ? "there" : "MISSING", r.log.empty() ? "no warning" : first_line(r.log));
  }
}

// Rules made at random (every FREQ, random BY parts, DTSTART up to centuries away; or sparse
// monthly and yearly ones), each read for its day beside a normal event: the worst, and any
// reading that left something out.
void random_rules(bool sparse) {
  nimbrel::testing::RandomRules rules(20250310);
  double worst = 0, total = 0;
  std::string worst_rule;
  int missing = 0, left_out = 0, over_a_second = 0, step_capped = 0;
  const int count = 2000;
  for (int i = 0; i < count; ++i) {
    const auto made = sparse ? rules.next_sparse() : rules.next(nimbrel::testing::RuleCost::Any);
    const auto r = measure(feed(vevent("UID:r\r\n" + made.lines) + normal_event(made.date)), 1, {}, made.date);
    total += r.cpu_ms;
    if (r.cpu_ms > worst) {
      worst = r.cpu_ms;
      worst_rule = std::format("{:%F}: {}", std::chrono::sys_days{made.date}, made.lines);
      std::erase(worst_rule, '\r');
      std::ranges::replace(worst_rule, '\n', ' ');
    }
    if (r.cpu_ms > 1000) ++over_a_second;
    if (!has_normal(r)) ++missing;
    if (!r.failure.empty()) ++left_out;
    if (r.log.find("step cap") != std::string::npos) ++step_capped;
  }
  std::println("{} {} rules:             mean {:.2f} ms, worst {:.1f} ms ({})", count, sparse ? "sparse" : "random",
               total / count, worst, worst_rule);
  std::println("  over 1 s: {}; normal event missing: {}; readings failed whole: {}; rules cut by the step cap: {}",
               over_a_second, missing, left_out, step_capped);
}

// ---- Through the feed reader ----------------------------------------------------------------

// The processor time of the children reaped so far.
double children_cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// The process's resident memory (VmRSS) or its peak since the peak was last reset (VmHWM), in
// MiB.
double status_mib(std::string_view key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(key)) return std::stod(line.substr(key.size())) / 1024;
  return 0;
}

// Hands freed memory back and starts the peak afresh from what is resident now.
void reset_peak() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

// The calling thread's minor page faults so far.
long thread_minor_faults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

struct Through {
  double thread_ms = 0;  // the calling thread: hashing, passing the text, asking, reading answers
  double reader_ms = 0;  // the readers' processes
  double worst_day_ms = 0;  // the calling thread's most for one day
  // The calling thread's most for one day after the first: processor time, minor page faults,
  // and the bytes it took in (the day's events as held, ics::held_bytes).
  double later_day_ms = 0;
  long later_day_faults = 0;
  std::uint64_t later_day_bytes = 0;
  bool first_day_normal = false;  // the first day lists the normal event
  double peak_mib = 0;      // the program's peak memory during the reads, above what it held before
  std::size_t logged = 0;   // the warnings the program logged
  std::vector<calendar::CalendarEvent> last;
  std::vector<std::vector<calendar::CalendarEvent>> per_day;
  std::string log;
  bool failed = false;
};

// Reads the days of a text as the feed source does: one text (hashed once, taken over as the
// source takes its download over), one reader. Without `keep_days` each day's events are let go
// before the next day is read, as the engine lets a prefetched day's go once it has stored them.
Through through_reader(std::string text, const std::vector<std::chrono::year_month_day>& days,
                       bool keep_days = true) {
  auto logger = log::get("nimbrel::calendar::ics");
  logger->sinks().clear();
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_st>(out);
  sink->set_pattern("%v");
  logger->sinks().push_back(sink);
  logger->set_level(spdlog::level::warn);
  Through r;
  reset_peak();
  const double resident = status_mib("VmRSS:");
  const double children0 = children_cpu_ms();
  const double t0 = thread_cpu_ms();
  {
    ics::FeedReader reader(NIMBREL_ICS_READER);
    auto feed = std::make_shared<const ics::FeedText>(std::move(text));
    for (const auto& date : days) {
      const double d0 = thread_cpu_ms();
      const long f0 = thread_minor_faults();
      auto events = reader.events(feed, date);
      const double day_ms = thread_cpu_ms() - d0;
      r.worst_day_ms = std::max(r.worst_day_ms, day_ms + (&date == &days.front() ? d0 - t0 : 0));
      if (&date != &days.front()) {
        std::uint64_t bytes = 0;
        if (events)
          for (const auto& e : *events) bytes += ics::held_bytes(e.title.size(), e.id.size());
        r.later_day_ms = std::max(r.later_day_ms, day_ms);
        r.later_day_faults = std::max(r.later_day_faults, thread_minor_faults() - f0);
        r.later_day_bytes = std::max(r.later_day_bytes, bytes);
      }
      if (events) {
        if (&date == &days.front())
          r.first_day_normal = std::ranges::any_of(*events, [](const calendar::CalendarEvent& e) { return e.id == "normal"; });
        if (keep_days) {
          r.last = std::move(*events);
          r.per_day.push_back(r.last);
        }
      } else {
        r.failed = true;
        r.log += events.error().describe() + "\n";
      }
    }
  }  // the idle reader is ended and reaped here
  r.thread_ms = thread_cpu_ms() - t0;
  r.reader_ms = children_cpu_ms() - children0;
  r.peak_mib = status_mib("VmHWM:") - resident;
  r.logged = static_cast<std::size_t>(std::ranges::count(out.str(), '\n'));
  std::erase(logger->sinks(), sink);
  r.log = out.str() + r.log;
  return r;
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

// A week of 300 events as a calendar holds them: single meetings over the week, weekly and
// daily series (some with exceptions), attendees and descriptions.
std::string week_feed() {
  std::string body;
  for (int i = 0; i < 300; ++i) {
    std::string lines = std::format("UID:week-{}@example.com\r\nDTSTAMP:20250101T000000Z\r\nSUMMARY:Meeting {}\r\n"
                                    "ORGANIZER:mailto:a@example.com\r\nATTENDEE:mailto:b@example.com\r\n"
                                    "ATTENDEE:mailto:c@example.com\r\nDESCRIPTION:Agenda\\, notes follow\r\n",
                                    i, i);
    const int hour = 8 + i % 10;
    switch (i % 3) {
      case 0:
        lines += std::format("DTSTART;TZID=Europe/Berlin:202503{:02}T{:02}0000\r\n"
                             "DTEND;TZID=Europe/Berlin:202503{:02}T{:02}3000\r\n",
                             10 + i % 7, hour, 10 + i % 7, hour);
        break;
      case 1:
        lines += std::format("DTSTART;TZID=Europe/Berlin:202401{:02}T{:02}0000\r\n"
                             "DTEND;TZID=Europe/Berlin:202401{:02}T{:02}3000\r\nRRULE:FREQ=WEEKLY\r\n",
                             1 + i % 7, hour, 1 + i % 7, hour);
        break;
      default:
        lines += std::format("DTSTART:20250101T{:02}1500Z\r\nDTEND:20250101T{:02}4500Z\r\n"
                             "RRULE:FREQ=DAILY;UNTIL=20251231T235959Z\r\n{}",
                             hour, hour,
                             i % 9 == 2 ? "EXDATE:20250312T" + std::format("{:02}", hour) + "1500Z\r\n" : "");
    }
    body += vevent(lines);
  }
  return feed(body);
}

std::vector<std::chrono::year_month_day> week_of(std::chrono::year_month_day first) {
  std::vector<std::chrono::year_month_day> days;
  for (int d = 0; d < 7; ++d) days.emplace_back(std::chrono::sys_days{first} + std::chrono::days{d});
  return days;
}

void week_through_reader() {
  const std::string text = week_feed();
  const auto days = week_of(kDay);
  std::vector<double> in_thread, through, thread_part, reader_part, worst_day;
  bool same = true;
  std::size_t listed = 0;
  for (int run = 0; run < 9; ++run) {
    std::vector<std::vector<calendar::CalendarEvent>> here;
    const double t0 = thread_cpu_ms();
    for (const auto& date : days) {
      auto events = ics::map_events(text, date);
      if (!events) std::println("reading failed: {}", events.error().describe());
      here.push_back(events.value_or(std::vector<calendar::CalendarEvent>{}));
    }
    in_thread.push_back(thread_cpu_ms() - t0);
    const auto r = through_reader(text, days);
    same = same && r.per_day == here;
    listed = 0;
    for (const auto& d : here) listed += d.size();
    through.push_back(r.thread_ms + r.reader_ms);
    thread_part.push_back(r.thread_ms);
    reader_part.push_back(r.reader_ms);
    worst_day.push_back(r.worst_day_ms);
  }
  std::println("a week of a 300-event feed ({} bytes, {} occurrences), 7 days, median of 9; "
               "the same events both ways: {}",
               text.size(), listed, same ? "yes" : "NO");
  std::println("  in the calling thread:      {:8.1f} ms", median(in_thread));
  std::println("  through the reader:         {:8.1f} ms  (calling thread {:.1f} ms, reader {:.1f} ms): {:.2f}x "
               "(at most 2x)",
               median(through), median(thread_part), median(reader_part), median(through) / median(in_thread));
  std::println("  calling thread, worst day:  {:8.1f} ms  (at most 20 ms; the first day passes the text)",
               median(worst_day));
}

void big_through_reader(const std::string& big) {
  std::vector<double> thread, reader;
  for (int run = 0; run < 3; ++run) {
    const auto r = through_reader(big, {kDay});
    thread.push_back(r.thread_ms);
    reader.push_back(r.reader_ms);
  }
  std::println("10 MiB through the reader:   {:8.1f} ms calling thread (hash, passing the text, answer), "
               "{:.1f} ms reader",
               median(thread), median(reader));
}

// Each hostile feed read through the reader for its day and the two after it: the calling
// thread's processor time, the program's peak memory during the reads above a plain feed's, the
// warnings it logged; and on the days after the first, the calling thread's processor time, minor
// page faults and the bytes it took in, beside a small feed's read the same way.
void hostile_through_reader() {
  std::println("hostile feeds, each beside a normal event, through the reader (three days each; load {:.1f}):",
               [] {
                 double load = 0;
                 std::ifstream("/proc/loadavg") >> load;
                 return load;
               }());
  auto feeds = nimbrel::testing::hostile_feeds(kDay);
  feeds.push_back({"3,000 own zones, 3,000 events naming them", nimbrel::testing::many_own_zones(kDay)});
  for (auto& f : nimbrel::testing::large_answer_feeds(kDay)) feeds.push_back(std::move(f));
  const std::vector<std::chrono::year_month_day> days = {kDay, std::chrono::sys_days{kDay} + std::chrono::days{1},
                                                         std::chrono::sys_days{kDay} + std::chrono::days{2}};
  const auto plain = through_reader(feed(normal_event(kDay)), days, false);
  std::println("  a plain feed: peak {:.1f} MiB above what the program held before; a later day: thread {:.2f} ms, "
               "{} faults, {} bytes",
               plain.peak_mib, plain.later_day_ms, plain.later_day_faults, plain.later_day_bytes);
  double worst_reader = 0, worst_thread = 0, worst_peak = 0, worst_later_ms = 0;
  long worst_faults = 0;
  std::uint64_t worst_bytes = 0;
  std::size_t most_logged = 0;
  int missing = 0, failed = 0;
  for (const auto& f : feeds) {
    const auto r = through_reader(f.text, days, false);
    const bool normal = r.first_day_normal;
    if (r.failed) ++failed;
    if (!normal && !(r.failed && f.may_fail)) ++missing;
    worst_reader = std::max(worst_reader, r.reader_ms);
    worst_thread = std::max(worst_thread, r.worst_day_ms);
    worst_peak = std::max(worst_peak, r.peak_mib - plain.peak_mib);
    worst_later_ms = std::max(worst_later_ms, r.later_day_ms);
    worst_faults = std::max(worst_faults, r.later_day_faults);
    worst_bytes = std::max(worst_bytes, r.later_day_bytes);
    most_logged = std::max(most_logged, r.logged);
    std::println("  {:56} reader {:7.1f} ms, thread {:5.1f} ms, peak {:+6.1f} MiB, {:3} logged; later day: thread "
                 "{:5.2f} ms, {:4} faults, {:7} bytes  ({}; {})",
                 f.name, r.reader_ms, r.worst_day_ms, r.peak_mib - plain.peak_mib, r.logged, r.later_day_ms,
                 r.later_day_faults, r.later_day_bytes,
                 r.failed ? "a read failed" : normal ? "normal event there" : "normal event MISSING",
                 r.log.empty() ? "no warning" : first_line(r.log));
  }
  std::println("  worst per feed-day: reader {:.1f} ms, calling thread {:.1f} ms (at most 20 ms), peak memory "
               "{:+.1f} MiB above a plain feed's (at most 200 MiB), {} warnings logged; reads failed: {}; normal "
               "event missing from a read that did not fail: {}",
               worst_reader, worst_thread, worst_peak, most_logged, failed, missing);
  std::println("  worst later day: calling thread {:.2f} ms (a plain feed's {:.2f} ms), {} minor faults (at most {}), "
               "{} bytes taken in (at most {})",
               worst_later_ms, plain.later_day_ms, worst_faults, ics::kMostHeldBytes / 4096, worst_bytes,
               ics::kMostHeldBytes);
}

// ---- A feed's own zones ---------------------------------------------------------------------

std::string offset_text(std::chrono::seconds s) {
  const auto a = std::chrono::abs(s).count();
  return a % 60 ? std::format("{}{:02}{:02}{:02}", s.count() < 0 ? '-' : '+', a / 3600, a / 60 % 60, a % 60)
                : std::format("{}{:02}{:02}", s.count() < 0 ? '-' : '+', a / 3600, a / 60 % 60);
}

// A zone as desktop clients write it: two unbounded yearly rules from `from`.
std::string client_zone(const std::string& tzid, int standard_minutes, int summer_minutes, int from = 1601,
                        const std::string& extra = "") {
  return std::format(
      "BEGIN:VTIMEZONE\r\nTZID:{0}\r\n{4}BEGIN:STANDARD\r\nDTSTART:{3:04}1028T030000\r\n"
      "RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=10\r\nTZOFFSETFROM:{2}\r\nTZOFFSETTO:{1}\r\nEND:STANDARD\r\n"
      "BEGIN:DAYLIGHT\r\nDTSTART:{3:04}0325T020000\r\nRRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=3\r\n"
      "TZOFFSETFROM:{1}\r\nTZOFFSETTO:{2}\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n",
      tzid, offset_text(std::chrono::minutes{standard_minutes}), offset_text(std::chrono::minutes{summer_minutes}),
      from, extra);
}

// A zone written with its history: `pairs` bounded yearly pairs, two years each from 1900, then
// the usual pair.
std::string history_zone(const std::string& tzid, int pairs) {
  std::string zone = std::format("BEGIN:VTIMEZONE\r\nTZID:{}\r\n", tzid);
  for (int i = 0; i <= pairs; ++i) {
    const int year = 1900 + 2 * i;
    const std::string until = i < pairs ? std::format(";UNTIL={}0330T010000Z", year + 1) : "";
    const std::string until_autumn = i < pairs ? std::format(";UNTIL={}1031T010000Z", year + 1) : "";
    zone += std::format(
        "BEGIN:DAYLIGHT\r\nDTSTART:{0}0325T020000\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\n"
        "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU{1}\r\nEND:DAYLIGHT\r\n"
        "BEGIN:STANDARD\r\nDTSTART:{0}1028T030000\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\n"
        "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU{2}\r\nEND:STANDARD\r\n",
        year, until, until_autumn);
  }
  return zone + "END:VTIMEZONE\r\n";
}

// A zone of the zone database written change by change from 1900 to 2026, each change an
// observance whose yearly rule ends at it.
std::string database_zone(const std::string& tzid, const std::chrono::time_zone& place) {
  using namespace std::chrono;
  std::string out = std::format("BEGIN:VTIMEZONE\r\nTZID:{}\r\n", tzid);
  sys_info info = place.get_info(sys_days{year{1900} / 1 / 1});
  while (info.end < sys_days{year{2027} / 1 / 1}) {
    const sys_info next = place.get_info(info.end);
    const char* kind = next.save != minutes{0} ? "DAYLIGHT" : "STANDARD";
    out += std::format("BEGIN:{0}\r\nDTSTART:{1:%Y%m%dT%H%M%S}\r\nTZOFFSETFROM:{2}\r\nTZOFFSETTO:{3}\r\n"
                       "RRULE:FREQ=YEARLY;UNTIL={4:%Y%m%dT%H%M%S}Z\r\nEND:{0}\r\n",
                       kind, info.end + info.offset, offset_text(info.offset), offset_text(next.offset), info.end);
    info = next;
  }
  return out + "END:VTIMEZONE\r\n";
}

std::string zoned_meeting(const std::string& uid, const std::string& tzid, const char* rule = "") {
  return vevent(std::format("UID:{}\r\nSUMMARY:Zoned\r\nDTSTART;TZID={}:20250310T090000\r\n{}", uid, tzid, rule));
}

struct ZoneFeed {
  std::string name;
  std::string text;
  std::vector<std::chrono::year_month_day> days = {kDay};
};

// The feeds of a feed's own zones: copies of one zone, two zones under one TZID, histories of
// bounded periods, real zones written change by change, rules narrowed by BYWEEKNO, BYSETPOS and
// COUNT, 200 and 1,000 zones of a week-numbered rule without BYDAY from the year 1 (walked as
// libical walks them, within the budget), one whose walk passes the budget before 187 client zones,
// offsets out of range (5,000 zones named by one event's EXDATEs), an X- component's huge offset
// beside an hourly series and twice-daily events, and zones whose rules never give a day read for
// three days; each beside the normal meeting.
std::vector<ZoneFeed> zone_feeds() {
  std::vector<ZoneFeed> feeds;
  const std::string normal = normal_event(kDay);
  {
    std::string body;
    for (int i = 0; i < 400; ++i)
      body += client_zone("India", 330, 330) + zoned_meeting(std::format("m-{}", i), "India");
    feeds.push_back({"400 copies of a client's zone", feed(body + normal)});
  }
  {
    std::string body;
    for (int i = 0; i < 60; ++i)
      body += client_zone("Old", 330, 330, 1, std::format("X-COPY:{}\r\n", i)) +
              zoned_meeting(std::format("m-{}", i), "Old");
    feeds.push_back({"60 copies of a zone from the year 1", feed(body + normal)});
  }
  {
    std::string dense = "BEGIN:VTIMEZONE\r\nTZID:Twice\r\nBEGIN:STANDARD\r\nDTSTART:20000101T000000\r\n"
                        "TZOFFSETFROM:+0300\r\nTZOFFSETTO:+0300\r\n";
    for (int i = 0; i < 249'000; ++i)
      dense += std::format("RDATE:{:%Y%m%dT%H%M%S}\r\n",
                           std::chrono::sys_days{std::chrono::year{2000} / 1 / 1} + std::chrono::hours{i + 1});
    dense += "END:STANDARD\r\nEND:VTIMEZONE\r\n";
    feeds.push_back({"two zones under one TZID (249,000 RDATEs found)",
                     feed(client_zone("Twice", 330, 330) + dense + zoned_meeting("m", "Twice") + normal)});
  }
  for (const int pairs : {27, 60})
    feeds.push_back({std::format("{} bounded yearly pairs", pairs),
                     feed(history_zone("History", pairs) + zoned_meeting("m", "History") + normal)});
  for (const int count : {16, 40, 100}) {
    std::string body;
    for (int i = 0; i < count; ++i)
      body += history_zone(std::format("History {}", i), 22) +
              zoned_meeting(std::format("m-{}", i), std::format("History {}", i));
    feeds.push_back({std::format("{} zones of 46 bounded observances", count), feed(body + normal)});
  }
  {
    std::string body;
    const auto& zones = std::chrono::get_tzdb().zones;
    for (std::size_t i = 0, n = 0; i < zones.size() && n < 100; i += zones.size() / 100, ++n)
      body += database_zone(std::format("Real {}", n), zones[i]) +
              zoned_meeting(std::format("m-{}", n), std::format("Real {}", n));
    feeds.push_back({"100 database zones change by change", feed(body + normal)});
  }
  {
    std::string body;
    for (int i = 0; i < 187; ++i)
      body += client_zone(std::format("Client {}", i), 60 * (i % 12 - 5), 60 * (i % 12 - 4)) +
              zoned_meeting(std::format("m-{}", i), std::format("Client {}", i));
    feeds.push_back({"187 client zones", feed(body + normal)});
  }
  {
    std::string body;
    for (int i = 0; i < 20; ++i)
      body += std::format("BEGIN:VTIMEZONE\r\nTZID:Weeks {0}\r\nBEGIN:STANDARD\r\nDTSTART:00010105T020000\r\n"
                          "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0200\r\n"
                          "RRULE:FREQ=YEARLY;BYWEEKNO=1,2,3,4,5,6,7;BYDAY=1MO\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n",
                          i) +
              zoned_meeting(std::format("m-{}", i), std::format("Weeks {}", i));
    feeds.push_back({"20 zones of BYWEEKNO from the year 1", feed(body + normal)});
  }
  for (const int count : {200, 1000}) {
    std::string body;
    for (int i = 0; i < count; ++i)
      body += std::format("BEGIN:VTIMEZONE\r\nTZID:Weeks {0}\r\nBEGIN:STANDARD\r\nDTSTART:00010105T020000\r\n"
                          "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0200\r\nRRULE:FREQ=YEARLY;BYWEEKNO=20\r\nEND:STANDARD\r\n"
                          "END:VTIMEZONE\r\n",
                          i) +
              zoned_meeting(std::format("m-{}", i), std::format("Weeks {}", i));
    feeds.push_back({std::format("{} zones of BYWEEKNO without BYDAY from the year 1", count), feed(body + normal)});
  }
  {
    // Its walk stops at the walks' budget; the client zones are read in the changes left.
    std::string hours;
    for (int h = 0; h < 24; ++h) hours += std::format("{}{}", h ? "," : "", h);
    std::string body = std::format(
        "BEGIN:VTIMEZONE\r\nTZID:Minutes\r\nBEGIN:STANDARD\r\nDTSTART:00010105T020000\r\n"
        "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0200\r\nRRULE:FREQ=YEARLY;BYWEEKNO=20;BYHOUR={};BYMINUTE=0,10,20,30,40,50\r\n"
        "END:STANDARD\r\nEND:VTIMEZONE\r\n",
        hours) + zoned_meeting("minutes", "Minutes");
    for (int i = 0; i < 187; ++i)
      body += client_zone(std::format("Client {}", i), 60 * (i % 12 - 5), 60 * (i % 12 - 4)) +
              zoned_meeting(std::format("m-{}", i), std::format("Client {}", i));
    feeds.push_back({"a week-numbered zone past the budget, then 187 client zones", feed(body + normal)});
  }
  {
    std::string body;
    for (const char* rule : {"FREQ=MONTHLY;BYDAY=TH;COUNT=2", "FREQ=YEARLY;BYWEEKNO=10;BYDAY=SU",
                             "FREQ=MONTHLY;INTERVAL=12;BYDAY=SU;BYSETPOS=-1"})
      body += std::format("BEGIN:VTIMEZONE\r\nTZID:{0}\r\nBEGIN:STANDARD\r\nDTSTART:20200106T020000\r\n"
                          "TZOFFSETFROM:+0400\r\nTZOFFSETTO:+0400\r\nRRULE:{0}\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n",
                          rule) +
              zoned_meeting(rule, std::format("\"{}\"", rule));
    feeds.push_back({"COUNT, BYWEEKNO and BYSETPOS rules", feed(body + normal)});
  }
  {
    std::string zones, excluded;
    for (int i = 0; i < 5000; ++i) {
      zones += std::format("BEGIN:VTIMEZONE\r\nTZID:Far {}\r\nBEGIN:STANDARD\r\nDTSTART:16010101T000000\r\n"
                           "TZOFFSETFROM:+2147483647\r\nTZOFFSETTO:+0100\r\n"
                           "RRULE:FREQ=MONTHLY;BYMONTHDAY=1,8,15,22;UNTIL=16010102T000000Z\r\nEND:STANDARD\r\n"
                           "END:VTIMEZONE\r\n",
                           i);
      excluded += std::format("EXDATE;TZID=Far {}:20250101T090000\r\n", i);
    }
    feeds.push_back({"5,000 zones of +2147483647",
                     feed(zones + vevent("UID:daily\r\nDTSTART:20250101T090000Z\r\nRRULE:FREQ=DAILY\r\n" + excluded) +
                          normal)});
  }
  {
    const std::string odd =
        "BEGIN:VTIMEZONE\r\nTZID:Odd\r\nBEGIN:STANDARD\r\nDTSTART:20000101T000000\r\nTZOFFSETFROM:+0100\r\n"
        "TZOFFSETTO:+0100\r\nEND:STANDARD\r\nBEGIN:X-ODD\r\nDTSTART:20000101T000000\r\n"
        "TZOFFSETFROM:+2147483647\r\nTZOFFSETTO:-2147483648\r\nEND:X-ODD\r\nEND:VTIMEZONE\r\n";
    std::string body = odd + vevent("UID:h\r\nDTSTART;TZID=Odd:20250301T000000\r\nRRULE:FREQ=HOURLY\r\n");
    for (int i = 0; i < 60; ++i)
      body += vevent(
          std::format("UID:d-{}\r\nDTSTART;TZID=Odd:20250101T090000\r\nRRULE:FREQ=DAILY;BYHOUR=9,15\r\n", i));
    feeds.push_back({"an X- component's offset, hourly and twice daily", feed(body + normal)});
  }
  {
    std::string body;
    for (const char* tzid : {"Never A", "Never B"})
      body += std::format("BEGIN:VTIMEZONE\r\nTZID:{0}\r\nBEGIN:STANDARD\r\nDTSTART:16010130T000000\r\n"
                          "TZOFFSETFROM:+0300\r\nTZOFFSETTO:+0300\r\n"
                          "RRULE:FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=30;BYHOUR=0,1,2,3,4,5,6,7,8,9,10,11\r\n"
                          "END:STANDARD\r\nEND:VTIMEZONE\r\n",
                          tzid) +
              vevent(std::format("UID:{}\r\nDTSTART;TZID={}:20200101T090000\r\n", tzid, tzid));
    body += client_zone("Client", 300, 300) + zoned_meeting("daily", "Client", "RRULE:FREQ=DAILY\r\n");
    const auto next = std::chrono::year_month_day{std::chrono::sys_days{kDay} + std::chrono::days{1}};
    feeds.push_back({"zones of rules that never give a day, three reads", feed(body + normal), {kDay, next, kDay}});
  }
  return feeds;
}

// Each zone feed read through the reader: the reader's processor time for its days, the largest
// reader's peak memory so far (getrusage's children), whether every day read with the normal
// meeting, and the first warning.
void zones_through_reader() {
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  std::println("a feed's own zones through the reader (load {:.1f}):", load);
  for (const auto& f : zone_feeds()) {
    const auto r = through_reader(f.text, f.days, false);
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    std::println("  {:52} {:8} bytes  reader {:8.1f} ms, largest reader so far {:6.1f} MiB  ({}; {})", f.name,
                 f.text.size(), r.reader_ms, double(usage.ru_maxrss) / 1024,
                 r.failed ? "a read FAILED" : r.first_day_normal ? "normal event there" : "normal event MISSING",
                 r.log.empty() ? "no warning" : first_line(r.log));
  }
}

// Writes each zone feed as what a feed reader reads on its standard input (the text, then a
// request for each of its days: ics_wire.hpp), into `folder`, for timing the reader program alone
// and side by side with another build's.
void write_zone_requests(const std::string& folder) {
  for (const auto& f : zone_feeds()) {
    std::string name = f.name;
    for (char& c : name)
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
    std::ofstream out(folder + "/" + name + ".req", std::ios::binary);
    out << "text " << f.text.size() << "\n" << f.text;
    for (const auto& d : f.days) out << std::format("day {:%F}\n", std::chrono::sys_days{d});
    std::println("{}/{}.req", folder, name);
  }
}

// A feed whose lines end in a bare CR (libical looks for an LF through the rest of such a text
// for each 78 bytes it reads), read in the calling thread: 2 MiB and the whole of `big`.
void cr_only(const std::string& big) {
  std::string cr = big;
  std::erase(cr, '\n');
  for (const std::size_t size : {std::size_t(2) << 20, cr.size()}) {
    std::string text = cr.substr(0, size);
    if (size < cr.size()) text = text.substr(0, text.rfind("BEGIN:VEVENT")) + "END:VCALENDAR\r";
    const auto r = measure(text, 1, {}, std::chrono::year{2025} / 1 / 1);  // the day of its first event
    std::println("{:5.1f} MiB, lines ending in a bare CR: {:8.1f} ms  ({} events on the day{})", double(text.size()) / (1 << 20),
                 r.cpu_ms, r.events.size(), r.failure.empty() ? "" : "; " + r.failure);
  }
}

}  // namespace

int main(int argc, char** argv) {
  setenv("TZ", "Europe/Berlin", 1);
  // "reader": only the readings through the feed reader; "held": only the hostile feeds through
  // it (what a later day holds and costs); "cr": only the feeds whose lines end in a bare CR.
  if (argc > 1 && std::string_view(argv[1]) == "cr") {
    std::string big;
    for (int i = 0; big.size() < 10 * 1024 * 1024; ++i)
      big += vevent(std::format("UID:{}-big@example.com\r\nSUMMARY:Meeting number {}\r\n"
                                "DTSTART;TZID=Europe/Berlin:2025{:02}{:02}T{:02}0000\r\n",
                                i, i, 1 + i % 12, 1 + i % 28, 8 + i % 9));
    cr_only(feed(big));
    return 0;
  }
  // "zones": only the feeds of a feed's own zones through the reader; "zone-requests FOLDER":
  // those feeds written as the reader's input, one file each.
  if (argc > 1 && std::string_view(argv[1]) == "zones") {
    zones_through_reader();
    return 0;
  }
  if (argc > 2 && std::string_view(argv[1]) == "zone-requests") {
    write_zone_requests(argv[2]);
    return 0;
  }
  if (argc > 1 && std::string_view(argv[1]) == "held") {
    hostile_through_reader();
    return 0;
  }
  if (argc > 1 && std::string_view(argv[1]) == "reader") {
    week_through_reader();
    hostile_through_reader();
    return 0;
  }
  // "hostile": only the hostile rules and zones.
  if (argc > 1 && std::string_view(argv[1]) == "hostile") {
    hostile();
    return 0;
  }
  // "random": only the rules made at random.
  if (argc > 1 && std::string_view(argv[1]) == "random") {
    random_rules(false);
    random_rules(true);
    return 0;
  }

  // As many dense rules as the day's hold keeps whole (100 occurrences each): the ratio is of one
  // rule to one plain event.
  constexpr int kPlainEvents = 300, kDenseRules = 250;
  std::string plain, dense;
  for (int i = 0; i < kPlainEvents; ++i)
    plain += vevent(std::format("UID:plain-{}\r\nSUMMARY:Event {}\r\nDTSTART:20250310T{:02}{:02}00Z\r\n"
                                "DTEND:20250310T{:02}{:02}00Z\r\n",
                                i, i, 6 + i / 60, i % 60, 7 + i / 60, i % 60));
  for (int i = 0; i < kDenseRules; ++i)
    dense += vevent(std::format("UID:dense-{}\r\nSUMMARY:Dense {}\r\nDTSTART:20200101T{:02}{:02}00Z\r\n"
                                "RRULE:FREQ=MINUTELY;INTERVAL=5;COUNT=1000000\r\n",
                                i, i, i / 60 % 24, i % 5));
  const auto p = measure(feed(plain), 9);
  const auto d = measure(feed(dense), 9);
  std::map<std::string, int> per_rule;
  for (const auto& e : d.events) ++per_rule[e.id.substr(0, e.id.find('/'))];
  const bool all_there =
      per_rule.size() == kDenseRules && std::ranges::all_of(per_rule, [](auto& kv) { return kv.second == 100; });
  const double per_plain = p.cpu_ms / kPlainEvents, per_dense = d.cpu_ms / kDenseRules;
  std::println("{} plain events:            {:8.1f} ms  ({} events; first reading {:.1f} ms)", kPlainEvents, p.cpu_ms,
               p.events.size(), p.first_ms);
  std::println("{} dense counted rules:     {:8.1f} ms  ({} events; 100 of each rule: {}; first reading {:.1f} ms), "
               "a rule {:.1f}x a plain event (first readings {:.1f}x)",
               kDenseRules, d.cpu_ms, d.events.size(), all_there ? "yes" : "NO", d.first_ms, per_dense / per_plain,
               (d.first_ms / kDenseRules) / (p.first_ms / kPlainEvents));

  const std::string minutely =
      "BEGIN:VTIMEZONE\r\nTZID:Every minute\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n"
      "TZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nRRULE:FREQ=MINUTELY\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n" +
      vevent("UID:m\r\nDTSTART;TZID=Every minute:20250310T120000\r\nDTEND;TZID=Every minute:20250310T130000\r\n");
  const auto m = measure(feed(minutely), 3);
  std::println("minutely VTIMEZONE:          {:8.1f} ms  ({} events; {})", m.cpu_ms, m.events.size(),
               first_line(m.log));

  std::string setpos;
  for (int i = 0; i < 20; ++i)
    setpos += vevent(std::format("UID:setpos-{}\r\nDTSTART:20200131T090000Z\r\n"
                                 "RRULE:FREQ=MONTHLY;BYMONTHDAY=-1;BYSETPOS=7\r\n",
                                 i));
  const auto one = measure(feed(vevent("UID:setpos\r\nDTSTART:20200131T090000Z\r\n"
                                       "RRULE:FREQ=MONTHLY;BYMONTHDAY=-1;BYSETPOS=7\r\n")),
                           1);
  const auto s = measure(feed(setpos), 1);
  std::println("one never-matching BYSETPOS: {:8.1f} ms", one.cpu_ms);
  std::println("20 never-matching BYSETPOS:  {:8.1f} ms  ({})", s.cpu_ms,
               s.failure.empty() ? "read" : "the reading failed: " + s.failure);

  std::string big;
  for (int i = 0; big.size() < 10 * 1024 * 1024; ++i)
    big += vevent(std::format("UID:{}-big@example.com\r\nDTSTAMP:20250101T000000Z\r\nSUMMARY:Meeting number {}\r\n"
                              "DTSTART;TZID=Europe/Berlin:2025{:02}{:02}T{:02}0000\r\n"
                              "DTEND;TZID=Europe/Berlin:2025{:02}{:02}T{:02}3000\r\n"
                              "ORGANIZER:mailto:a@example.com\r\nATTENDEE:mailto:b@example.com\r\n"
                              "DESCRIPTION:Agenda for the meeting\\, notes follow\r\n",
                              i, i, 1 + i % 12, 1 + i % 28, 8 + i % 9, 1 + i % 12, 1 + i % 28, 8 + i % 9));
  const auto b = measure(feed(big), 3);
  std::println("10 MiB of plain events:      {:8.1f} ms  ({} bytes, {} events on the day)", b.cpu_ms, big.size(),
               b.events.size());
  cr_only(feed(big));

  big_through_reader(big);
  week_through_reader();
  hostile_through_reader();

  std::println("hostile rules and zones, each beside a normal event:");
  hostile();
  random_rules(false);
  random_rules(true);
  return 0;
}
