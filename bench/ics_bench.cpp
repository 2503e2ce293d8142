// What reading an iCalendar feed for one day costs, in processor time of the reading thread:
//  - 300 plain events beside 300 dense counted rules (every 5 minutes since 2020, each giving
//    the day's first 100 instances), and the ratio of the two;
//  - a feed whose own zone changes every minute (refused, so read as local time);
//  - 20 never-matching BYSETPOS rules (one step of each searches years ahead), stopped by the
//    processor-time limit, and which budget stopped it;
//  - a 10 MiB feed of plain events (the figure the processor-time limit is set well above).
// Each figure is the median of a few runs. The first reading of a feed pays for loading the zone
// database and for the heap growing to the events' size (a fault for each new page, costly on a
// virtual machine; malloc keeps the memory only after a few rounds): it is printed beside the
// median of the plain and dense feeds, which take nine readings. TZ is set to Europe/Berlin.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <format>
#include <map>
#include <memory>
#include <print>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>

#include "calendar/ics.hpp"
#include "core/log.hpp"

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
};

// The median of `runs` readings of the feed for 2025-03-10, with the warnings of the last one.
Run measure(const std::string& text, int runs, const ics::MapLimits& limits = {}) {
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
    auto events = ics::map_events(text, std::chrono::year_month_day{std::chrono::year{2025}, std::chrono::March,
                                                                    std::chrono::day{10}},
                                  limits);
    times.push_back(thread_cpu_ms() - t0);
    std::erase(logger->sinks(), sink);
    if (!events) {
      std::println("reading failed: {}", events.error().describe());
      std::exit(1);
    }
    last.events = std::move(*events);
    last.log = out.str();
  }
  last.first_ms = times.front();
  std::ranges::sort(times);
  last.cpu_ms = times[times.size() / 2];
  return last;
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// The first line of the log that contains `word` (empty when none does).
std::string line_with(const std::string& text, std::string_view word) {
  const auto at = text.find(word);
  if (at == std::string::npos) return "";
  const auto begin = text.rfind('\n', at);
  const auto from = begin == std::string::npos ? 0 : begin + 1;
  return text.substr(from, text.find('\n', at) - from);
}

}  // namespace

int main() {
  setenv("TZ", "Europe/Berlin", 1);

  std::string plain, dense;
  for (int i = 0; i < 300; ++i) {
    plain += vevent(std::format("UID:plain-{}\r\nSUMMARY:Event {}\r\nDTSTART:20250310T{:02}{:02}00Z\r\n"
                                "DTEND:20250310T{:02}{:02}00Z\r\n",
                                i, i, 6 + i / 60, i % 60, 7 + i / 60, i % 60));
    dense += vevent(std::format("UID:dense-{}\r\nSUMMARY:Dense {}\r\nDTSTART:20200101T{:02}{:02}00Z\r\n"
                                "RRULE:FREQ=MINUTELY;INTERVAL=5;COUNT=1000000\r\n",
                                i, i, i / 60 % 24, i % 5));
  }
  const auto p = measure(feed(plain), 9);
  const auto d = measure(feed(dense), 9);
  std::map<std::string, int> per_rule;
  for (const auto& e : d.events) ++per_rule[e.id.substr(0, e.id.find('/'))];
  const bool all_there = per_rule.size() == 300 && std::ranges::all_of(per_rule, [](auto& kv) { return kv.second == 100; });
  std::println("300 plain events:            {:8.1f} ms  ({} events; first reading {:.1f} ms)", p.cpu_ms,
               p.events.size(), p.first_ms);
  std::println("300 dense counted rules:     {:8.1f} ms  ({} events; 100 of each rule: {}; first reading {:.1f} ms), "
               "{:.1f}x the plain feed (first readings {:.1f}x)",
               d.cpu_ms, d.events.size(), all_there ? "yes" : "NO", d.first_ms, d.cpu_ms / p.cpu_ms,
               d.first_ms / p.first_ms);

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
  const ics::MapLimits limits;
  const auto one = measure(feed(vevent("UID:setpos\r\nDTSTART:20200131T090000Z\r\n"
                                       "RRULE:FREQ=MONTHLY;BYMONTHDAY=-1;BYSETPOS=7\r\n")),
                           1);
  const auto s = measure(feed(setpos), 1);
  std::println("one never-matching BYSETPOS: {:8.1f} ms", one.cpu_ms);
  std::println("20 never-matching BYSETPOS:  {:8.1f} ms  (limit {} ms; {})", s.cpu_ms, limits.cpu.count(),
               line_with(s.log, "budget"));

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
  return 0;
}
