#pragma once
// Shared helpers of the calendar tests: events from RFC 3339 texts, a fixed zone, a store and
// an engine with its cache in a fresh folder.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <format>
#include <memory>
#include <string>

#include "calendar/engine.hpp"
#include "calendar/event.hpp"
#include "tests/support/fake_calendar_provider.hpp"
#include "tests/support/noon_zone.hpp"
#include "tests/support/store_fixture.hpp"

namespace calendar_test {

using namespace nimbrel;
using namespace nimbrel::calendar;
using store_test::day;
using store_test::lt;
using store_test::ScopedTz;

using nimbrel::testing::noon_zone;

inline CalendarEvent meeting(std::string id, std::string_view start, std::string_view end,
                             std::string title = "Sync", ProviderKind kind = ProviderKind::Google) {
  CalendarEvent e;
  e.provider = kind;
  e.id = std::move(id);
  e.title = std::move(title);
  e.start = lt(start);
  e.end = lt(end);
  e.evidence = MeetingEvidence::Meeting;
  return e;
}

// A store and an engine with its disk cache, each in a folder of its own, in Europe/Prague.
class CalendarTest : public store_test::StoreTest {
 protected:
  ScopedTz tz{"Europe/Prague"};
  std::filesystem::path app_dir = root / "app";
  std::shared_ptr<engine::Engine> engine = engine::Engine::with_disk_cache(app_dir);
  std::shared_ptr<nimbrel::testing::FakeCalendarProvider> google =
      std::make_shared<nimbrel::testing::FakeCalendarProvider>(ProviderKind::Google);
  std::shared_ptr<nimbrel::testing::FakeCalendarProvider> ics =
      std::make_shared<nimbrel::testing::FakeCalendarProvider>(ProviderKind::Ics);
  const std::vector<ProviderKind> both{ProviderKind::Google, ProviderKind::Ics};

  void SetUp() override {
    engine->set_provider(google);
    engine->set_provider(ics);
  }

  // Appends a transcript line of `words` words at the instant.
  void say(std::string_view at, int words = 10) {
    std::string text;
    for (int i = 0; i < words; ++i) text += i ? " w" : "w";
    ASSERT_TRUE(store->append(lt(at), 1000, text, std::nullopt));
  }
};

}  // namespace calendar_test
