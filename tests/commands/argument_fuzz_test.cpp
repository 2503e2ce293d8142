// Random date and instant arguments through the real commands, checked against a model: a
// bound outside the range the program represents fails with "input is out of range" and
// changes nothing; any other range removes exactly the lines inside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <format>
#include <map>
#include <random>
#include <set>

#include "core/local_time.hpp"
#include "store/day_file.hpp"
#include "store/store.hpp"
#include "tests/support/command_fixture.hpp"

using namespace std::chrono;
using nlohmann::json;

namespace {

// Milliseconds since the epoch: wide enough for any four-digit year, so the model itself
// cannot overflow.
using Ms = sys_time<milliseconds>;

// RFC 3339 text of an instant written with an offset in minutes.
std::string instant_text(Ms utc, int offset_min) {
  const auto local = utc + minutes(offset_min);
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss hms{local - day};
  const int off = std::abs(offset_min);
  return std::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}{:02}:{:02}", int(ymd.year()),
                     unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(), hms.minutes().count(),
                     hms.seconds().count(), hms.subseconds().count(), offset_min < 0 ? '-' : '+', off / 60,
                     off % 60);
}

bool representable(Ms t) {
  return t >= floor<milliseconds>(nimbrel::kFirstInstant) && t <= floor<milliseconds>(nimbrel::kLastInstant);
}

class ArgumentFuzz : public nimbrel::testing::CommandFixture {
 protected:
  // Lines every five hours and a bit from 2025-03-13 to 2025-03-16 (UTC), in the store of a
  // fresh folder.
  void fresh_store(int round) {
    state->store = nimbrel::Store::create(tmp.path() / std::format("t{}", round));
    lines.clear();
    for (Ms t = sys_days(2025y / March / 13d) + 30min; t < sys_days(2025y / March / 16d); t += 5h + 7min)
      lines.push_back(t);
    // Written straight to the day files: appending through the store would sync each line.
    std::map<std::string, std::string> files;
    for (Ms t : lines) {
      auto at = nimbrel::LocalTime::from_utc(time_point_cast<nanoseconds>(t));
      files[nimbrel::format_day(at.date())] += nimbrel::store::record_json({at, 1000, "x", {}, {}, {}}) + "\n";
    }
    std::filesystem::create_directories(state->store->dir());
    for (const auto& [key, text] : files)
      nimbrel::testing::write_file(state->store->dir() / (key + ".jsonl"), text);
  }

  // The start of every line still in the store, via the commands.
  std::multiset<Ms> stored() {
    std::multiset<Ms> out;
    auto days = dispatcher->call("list_days", json::object());
    for (const auto& key : (*days)->json()) {
      auto day = dispatcher->call("load_transcript", {{"date", key}});
      EXPECT_TRUE(*day) << key;
      if (!*day) continue;
      for (const auto& line : (*day)->json())
        out.insert(time_point_cast<milliseconds>(nimbrel::parse_rfc3339(line["t"].get<std::string>())->utc));
    }
    return out;
  }

  std::vector<Ms> lines;
};

TEST_F(ArgumentFuzz, PurgeRangeRemovesExactlyTheLinesInRange) {
  std::mt19937_64 rng(20250314);
  auto pick = [&](long long lo, long long hi) { return std::uniform_int_distribution<long long>(lo, hi)(rng); };
  // A bound near the lines (most rounds), or anywhere from year 2 to 9998.
  auto bound = [&]() -> Ms {
    if (pick(0, 2) > 0) return Ms{sys_days(2025y / March / 12d)} + milliseconds(pick(0, 5LL * 86'400'000));
    return Ms{sys_days(year{2} / 1 / 1)} +
           milliseconds(pick(0, (sys_days(year{9998} / 12 / 31) - sys_days(year{2} / 1 / 1)).count() * 86'400'000LL));
  };
  int round = 0;
  for (const char* zone : {"Europe/Prague", "America/New_York", "Pacific/Kiritimati", "Pacific/Pago_Pago",
                           "Australia/Lord_Howe", "UTC"}) {
    nimbrel::testing::ScopedEnv tz("TZ", std::string(zone));
    for (int i = 0; i < 40; ++i, ++round) {
      fresh_store(round);
      Ms from = bound(), to = bound();
      if (pick(0, 1)) std::swap(from, to);
      const std::string start = instant_text(from, int(pick(-1439, 1439)));
      const std::string end = instant_text(to, int(pick(-1439, 1439)));
      SCOPED_TRACE(std::format("{} purge_range {} .. {}", zone, start, end));

      std::multiset<Ms> expected(lines.begin(), lines.end());
      std::string expected_answer;
      if (!representable(from) || !representable(to)) {
        expected_answer = "! input is out of range";
      } else if (to < from) {
        expected_answer = "! purge range ends before it starts";
      } else {
        std::erase_if(expected, [&](Ms t) { return from <= t && t <= to; });
        expected_answer = std::to_string(lines.size() - expected.size());
      }
      auto r = dispatcher->call("purge_range", {{"start", start}, {"end", end}});
      ASSERT_TRUE(r);
      EXPECT_EQ(*r ? (*r)->dump() : "! " + r->error(), expected_answer);
      EXPECT_EQ(stored(), expected);
    }
  }
}

TEST_F(ArgumentFuzz, DatesOutOfRangeAreRefused) {
  std::mt19937_64 rng(1440);
  fresh_store(0);
  const auto first = sys_days(year{1} / 1 / 1), last = sys_days(year{9999} / 12 / 31);
  for (int i = 0; i < 400; ++i) {
    // Mostly near the ends of the range, else anywhere.
    sys_days d;
    switch (i % 3) {
      case 0: d = sys_days(nimbrel::kFirstDay) + days(std::uniform_int_distribution(-3, 3)(rng)); break;
      case 1: d = sys_days(nimbrel::kLastDay) + days(std::uniform_int_distribution(-3, 3)(rng)); break;
      default: d = first + days(std::uniform_int_distribution<long long>(0, (last - first).count())(rng));
    }
    const std::string key = nimbrel::format_day(year_month_day{d});
    const bool ok = d >= sys_days(nimbrel::kFirstDay) && d <= sys_days(nimbrel::kLastDay);
    for (const char* command : {"load_transcript", "purge_day"}) {
      auto r = dispatcher->call(command, {{"date", key}});
      ASSERT_TRUE(r);
      if (ok) EXPECT_TRUE(*r) << command << " " << key << ": " << r->error();
      else EXPECT_EQ(*r ? (*r)->dump() : r->error(), "input is out of range") << command << " " << key;
    }
    auto minimap = dispatcher->call("load_minimap", {{"date", key}, {"bucketCount", 24}});
    ASSERT_TRUE(minimap);
    EXPECT_EQ(bool(*minimap), ok) << key;
  }
  EXPECT_EQ(stored().size(), lines.size());
}

}  // namespace
