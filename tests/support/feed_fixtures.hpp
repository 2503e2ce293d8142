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

// A feed of a feed's own zones, and the day its meetings are read on.
struct ZoneFeedFixture {
  std::string name;
  std::string text;
  std::chrono::year_month_day day;
};

// The makers of one kind of fixture, each registered once by a test file.
template <class Fixture>
using FixtureMaker = std::function<std::vector<Fixture>()>;

template <class Fixture>
std::vector<FixtureMaker<Fixture>>& fixture_makers() {
  static std::vector<FixtureMaker<Fixture>> makers;
  return makers;
}

template <class Fixture>
struct Registered {
  explicit Registered(FixtureMaker<Fixture> make) { fixture_makers<Fixture>().push_back(std::move(make)); }
};

using FeedFixtures = Registered<FeedFixture>;
using ZoneFeedFixtures = Registered<ZoneFeedFixture>;

// Every fixture of that kind the test files of this program registered.
template <class Fixture>
std::vector<Fixture> registered() {
  std::vector<Fixture> all;
  for (const auto& make : fixture_makers<Fixture>())
    for (auto& fixture : make()) all.push_back(std::move(fixture));
  return all;
}

// Feeds of own zones given as pairs of a name and a text, as fixtures read on `day`, each name after
// `prefix`.
template <class Pairs>
std::vector<ZoneFeedFixture> zone_fixtures(const std::string& prefix, Pairs pairs, std::chrono::year_month_day day) {
  std::vector<ZoneFeedFixture> out;
  for (auto& [name, text] : pairs) out.push_back({prefix + name, std::move(text), day});
  return out;
}

// Every feed of own zones the test files of this program registered.
inline std::vector<ZoneFeedFixture> registered_zone_feed_fixtures() { return registered<ZoneFeedFixture>(); }

// Every feed the test files of this program registered, those of own zones too.
inline std::vector<FeedFixture> registered_feed_fixtures() {
  std::vector<FeedFixture> all = registered<FeedFixture>();
  for (auto& fixture : registered_zone_feed_fixtures()) all.push_back({fixture.name, std::move(fixture.text)});
  return all;
}

}  // namespace nimbrel::testing
