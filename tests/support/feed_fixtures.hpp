#pragma once
// The feed texts the calendar tests hold, gathered for the tests that run over every one of them
// (the text mend's differential test). A test file registers its feeds once, at namespace scope,
// as a function that makes them (`const FeedFixtures kNameFeeds([] { ... });`, a name of the
// file's own: a unity build puts a few files in one unit); nothing is made until asked.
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

// Every feed the test files of this program registered.
inline std::vector<FeedFixture> registered_feed_fixtures() {
  std::vector<FeedFixture> all;
  for (const auto& make : feed_fixture_makers())
    for (auto& fixture : make()) all.push_back(std::move(fixture));
  return all;
}

}  // namespace nimbrel::testing
