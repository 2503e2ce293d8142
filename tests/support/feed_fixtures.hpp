#pragma once
// The feed texts the calendar tests hold, gathered for the tests that run over every one of them
// (the text mend's differential test, the line-end test). A test file registers its feeds once, at
// namespace scope, as a function that makes them (`const FeedFixtures kNameFeeds([] { ... });`, a
// name of the file's own: a unity build puts a few files in one unit); nothing is made until asked.
// The feeds of a feed's own zones (VTIMEZONEs) are registered with the day their meetings fall on
// (`ZoneFeedFixtures`), so that they are read, not only parsed.
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace nimbrel::testing {

struct FeedFixture {
  std::string name;
  std::string text;
};

using FeedFixtureMaker = std::function<std::vector<FeedFixture>()>;

inline std::vector<FeedFixtureMaker>& feed_fixture_makers() {
  static std::vector<FeedFixtureMaker> makers;
  return makers;
}

struct FeedFixtures {
  explicit FeedFixtures(FeedFixtureMaker make) { feed_fixture_makers().push_back(std::move(make)); }
};

// A feed of a feed's own zones, and the day its meetings are read on.
struct ZoneFeedFixture {
  std::string name;
  std::string text;
  std::chrono::year_month_day day;
};

using ZoneFeedFixtureMaker = std::function<std::vector<ZoneFeedFixture>()>;

inline std::vector<ZoneFeedFixtureMaker>& zone_feed_fixture_makers() {
  static std::vector<ZoneFeedFixtureMaker> makers;
  return makers;
}

struct ZoneFeedFixtures {
  explicit ZoneFeedFixtures(ZoneFeedFixtureMaker make) { zone_feed_fixture_makers().push_back(std::move(make)); }
};

// Every feed of own zones the test files of this program registered.
inline std::vector<ZoneFeedFixture> registered_zone_feed_fixtures() {
  std::vector<ZoneFeedFixture> all;
  for (const auto& make : zone_feed_fixture_makers())
    for (auto& fixture : make()) all.push_back(std::move(fixture));
  return all;
}

// Every feed the test files of this program registered, those of own zones too.
inline std::vector<FeedFixture> registered_feed_fixtures() {
  std::vector<FeedFixture> all;
  for (const auto& make : feed_fixture_makers())
    for (auto& fixture : make()) all.push_back(std::move(fixture));
  for (auto& fixture : registered_zone_feed_fixtures()) all.push_back({fixture.name, std::move(fixture.text)});
  return all;
}

}  // namespace nimbrel::testing
