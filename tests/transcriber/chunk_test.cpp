// The line payload: `t` with a numeric offset (+00:00, never Z), the fraction only when there
// is one, `d` in whole milliseconds, keys in order and `lang` null without a language.
#include "transcriber/chunk.hpp"

#include <gtest/gtest.h>

using namespace nimbrel;
using namespace nimbrel::transcriber;
using namespace std::chrono;

namespace {

LocalTime at(sys_days day, hours h, minutes m, seconds s, nanoseconds frac, seconds offset) {
  // `h:m:s` is the wall-clock time at `offset`.
  return LocalTime{SysNanos{day.time_since_epoch() + h + m + s + frac - offset}, offset};
}

TEST(ChunkPayload, WritesTheLineAsThePageReadsIt) {
  const sys_days day = 2025y / March / 14;
  struct Case {
    LocalTime start;
    nanoseconds duration;
    std::optional<std::string> lang;
    std::string json;
  } cases[] = {
      {at(day, 9h, 30min, 0s, 0ns, 2h), 1999900us, std::nullopt,
       R"({"t":"2025-03-14T09:30:00+02:00","d":1999,"text":"hello","lang":null})"},
      {at(day, 9h, 30min, 0s, 250ms, 2h), 1s, "en",
       R"({"t":"2025-03-14T09:30:00.250+02:00","d":1000,"text":"hello","lang":"en"})"},
      {at(day, 23h, 59min, 59s, 123456us, 0s), 999999ns, "cs",
       R"({"t":"2025-03-14T23:59:59.123456+00:00","d":0,"text":"hello","lang":"cs"})"},
      {at(day, 0h, 0min, 1s, 7ns, -(5h + 30min)), 61001ms, std::nullopt,
       R"({"t":"2025-03-14T00:00:01.000000007-05:30","d":61001,"text":"hello","lang":null})"},
      {at(day, 12h, 0min, 0s, 0ns, 0s), -5ms, std::nullopt,
       R"({"t":"2025-03-14T12:00:00+00:00","d":0,"text":"hello","lang":null})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chunk_payload(Chunk{c.start, c.duration, "hello", c.lang}).dump(), c.json);
  }
}

}  // namespace
