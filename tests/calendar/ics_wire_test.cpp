// The feed reader's answers as the program reads them: crafted answers, written byte by byte
// here, that break one bound each are refused whole (a count past the bytes left, a kind index
// out of range, a flag or a time that cannot be, bytes after the end, a length past 64 MiB), and
// every text of an answer that reads is valid UTF-8, each ill-formed sequence a U+FFFD; an event
// past what the program holds of a day is left out.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <format>
#include <string>
#include <vector>

#include "calendar/ics_wire.hpp"
#include "core/local_time.hpp"

namespace {

using namespace nimbrel;
namespace wire = nimbrel::calendar::ics::wire;

// An answer's bytes, little-endian as the reader writes them.
class WireBytes {
 public:
  WireBytes& u8(std::uint8_t v) { return raw(&v, 1); }
  WireBytes& u32(std::uint32_t v) { return raw(&v, 4); }
  WireBytes& i32(std::int32_t v) { return raw(&v, 4); }
  WireBytes& u64(std::uint64_t v) { return raw(&v, 8); }
  WireBytes& i64(std::int64_t v) { return raw(&v, 8); }
  WireBytes& text(std::string_view t) {
    u32(static_cast<std::uint32_t>(t.size()));
    bytes_.append(t);
    return *this;
  }
  // An instant as nanoseconds since 1970 and an offset in seconds.
  WireBytes& time(std::int64_t ns, std::int32_t offset = 3600) { return i64(ns).i32(offset); }
  const std::string& bytes() const { return bytes_; }

 private:
  WireBytes& raw(const void* p, std::size_t n) {
    bytes_.append(static_cast<const char*>(p), n);
    return *this;
  }
  std::string bytes_;
};

constexpr std::int64_t kTenOClock = 1'741'597'200'000'000'000;  // 2025-03-10T09:00:00Z

// An answer of events: no warnings, one kind ("Standup", not cancelled, evidence unknown), and
// `occurrences` written by the caller.
WireBytes events_answer(std::uint32_t count) {
  WireBytes b;
  b.u32(0);                                   // warnings
  b.u32(1).text("Standup").u8(0).u8(2);       // one kind
  b.u32(count);                               // occurrences
  return b;
}

WireBytes& occurrence(WireBytes& b, std::uint32_t kind = 0, std::string_view id = "s") {
  return b.u32(kind).text(id).time(kTenOClock).time(kTenOClock + 900'000'000'000).u8(0);
}

std::string header(char kind, std::uint64_t length, std::string_view magic = "NICS", char reserved = 0) {
  std::string h(magic);
  h += kind;
  h += std::string(2, '\0');
  h += reserved;
  h.append(reinterpret_cast<const char*>(&length), 8);
  return h;
}

TEST(IcsWireAnswers, EachBoundRefusesTheAnswer) {
  struct Case {
    const char* name;
    wire::AnswerKind kind;
    std::string payload;
  };
  std::vector<Case> cases;
  const auto events = [&](const char* name, WireBytes b) {
    cases.push_back({name, wire::AnswerKind::Events, b.bytes()});
  };
  events("more warnings than the bytes left hold", WireBytes().u32(0xFFFFFFFF));
  events("more warnings than an answer carries", [] {
    WireBytes b;
    b.u32(wire::kMostWarnings + 1);
    for (std::size_t i = 0; i <= wire::kMostWarnings; ++i) b.text("w");
    return b.u32(0).u32(0);
  }());
  events("a warning longer than an answer carries",
         WireBytes().u32(1).text(std::string(wire::kLongestWarning + 1, 'w')).u32(0).u32(0));
  events("a warning longer than the bytes left", WireBytes().u32(1).u32(1000).u8('w'));
  events("more kinds than the bytes left hold", WireBytes().u32(0).u32(0xFFFFFFFF));
  {
    WireBytes b = events_answer(0xFFFFFFFF);
    events("more occurrences than the bytes left hold", occurrence(b));
  }
  {
    WireBytes b = events_answer(1);
    events("a kind index out of range", occurrence(b, 1));
  }
  events("a cancelled flag of 2", [] {
    WireBytes b;
    b.u32(0).u32(1).text("Standup").u8(2).u8(2).u32(0);
    return b;
  }());
  events("an evidence past unknown", [] {
    WireBytes b;
    b.u32(0).u32(1).text("Standup").u8(0).u8(3).u32(0);
    return b;
  }());
  events("an all-day flag of 2", [] {
    WireBytes b = events_answer(1);
    b.u32(0).text("s").time(kTenOClock).time(kTenOClock).u8(2);
    return b;
  }());
  events("a start before the represented range", [] {
    WireBytes b = events_answer(1);
    b.u32(0).text("s").time(kFirstInstant.time_since_epoch().count() - 1).time(kTenOClock).u8(0);
    return b;
  }());
  events("an end after the represented range", [] {
    WireBytes b = events_answer(1);
    b.u32(0).text("s").time(kTenOClock).time(kLastInstant.time_since_epoch().count() + 1).u8(0);
    return b;
  }());
  events("an offset of more than 26 hours", [] {
    WireBytes b = events_answer(1);
    b.u32(0).text("s").time(kTenOClock, 26 * 3600 + 1).time(kTenOClock).u8(0);
    return b;
  }());
  events("an occurrence cut short", [] {
    WireBytes b = events_answer(1);
    b.u32(0).text("s").time(kTenOClock);
    return b;
  }());
  events("a byte after the end", [] {
    WireBytes b = events_answer(1);
    return occurrence(b).u8(0);
  }());
  cases.push_back({"a failure without a message", wire::AnswerKind::Failure, WireBytes().u32(0).u32(0).bytes()});
  cases.push_back({"a name flag of 2", wire::AnswerKind::Name, WireBytes().u32(0).u8(2).text("Team").bytes()});
  cases.push_back({"a name after the end", wire::AnswerKind::Name, WireBytes().u32(0).u8(1).text("Team").u8(0).bytes()});

  for (const auto& c : cases) EXPECT_EQ(wire::decode(c.kind, c.payload), std::nullopt) << c.name;

  // The same shapes within their bounds read.
  WireBytes good = events_answer(2);
  occurrence(good, 0, "a");
  occurrence(good, 0, "b");
  const auto read = wire::decode(wire::AnswerKind::Events, good.bytes());
  ASSERT_TRUE(read);
  ASSERT_EQ(read->events.size(), 2u);
  EXPECT_EQ(read->events[1].id, "b");
  EXPECT_EQ(read->events[1].title, "Standup");
  EXPECT_EQ(read->events[1].evidence, calendar::MeetingEvidence::Unknown);
  EXPECT_EQ(format_rfc3339(read->events[1].start), "2025-03-10T10:00:00+01:00");
  const auto name = wire::decode(wire::AnswerKind::Name, WireBytes().u32(0).u8(1).text("Team").bytes());
  ASSERT_TRUE(name);
  EXPECT_EQ(name->name, "Team");
  WireBytes most;
  most.u32(wire::kMostWarnings);
  for (std::size_t i = 0; i < wire::kMostWarnings; ++i) most.text(std::string(wire::kLongestWarning, 'w'));
  const auto warned = wire::decode(wire::AnswerKind::Events, most.u32(0).u32(0).bytes());
  ASSERT_TRUE(warned);
  EXPECT_EQ(warned->warnings.size(), wire::kMostWarnings);
}

// The answer sends a title once for all the occurrences of its event; the program holds it in
// each. An event whose occurrences would take more than the program holds of a day's events
// (a title of a MiB in a hundred occurrences) is left out whole, with a warning; the others stay.
TEST(IcsWireAnswers, AnEventPastWhatTheProgramHoldsIsLeftOut) {
  WireBytes b;
  b.u32(0);
  b.u32(2).text(std::string(1024 * 1024, 'x')).u8(0).u8(2).text("Planning").u8(0).u8(0);
  b.u32(101);
  occurrence(b, 1, "normal");
  for (int i = 0; i < 100; ++i) occurrence(b, 0, std::format("big/{}", i));  // the 4th passes 4 MiB
  const auto read = wire::decode(wire::AnswerKind::Events, b.bytes());
  ASSERT_TRUE(read);
  ASSERT_EQ(read->events.size(), 1u);
  EXPECT_EQ(read->events[0].id, "normal");
  EXPECT_EQ(read->events[0].evidence, calendar::MeetingEvidence::Meeting);
  EXPECT_EQ(read->warnings,
            std::vector<std::string>{"ICS event big/3: left out: its occurrences would take the day's events past 4 MiB"});
}

// What the program adds to an answer's warnings itself is cut as the reader cuts its own: a few
// events left out are named, the rest counted in one more line.
TEST(IcsWireAnswers, EventsLeftOutAreNamedAFewThenCounted) {
  WireBytes b;
  b.u32(0);
  b.u32(11);
  for (int k = 0; k < 10; ++k) b.text(std::string(1536 * 1024, char('a' + k))).u8(0).u8(2);
  b.text("Planning").u8(0).u8(0);
  b.u32(31);
  occurrence(b, 10, "normal");
  for (std::uint32_t k = 0; k < 10; ++k)
    for (int i = 0; i < 3; ++i) occurrence(b, k, std::format("big-{}/{}", k, i));
  const auto read = wire::decode(wire::AnswerKind::Events, b.bytes());
  ASSERT_TRUE(read);
  ASSERT_EQ(read->events.size(), 1u);
  EXPECT_EQ(read->events[0].id, "normal");
  EXPECT_EQ(read->warnings,
            (std::vector<std::string>{
                "ICS event big-0/2: left out: its occurrences would take the day's events past 4 MiB",
                "ICS event big-1/0: left out: its occurrences would take the day's events past 4 MiB",
                "ICS event big-2/0: left out: its occurrences would take the day's events past 4 MiB",
                "ICS feed: 7 more events left out: their occurrences would take the day's events past 4 MiB"}));
}

// A warning as long as an answer carries, of bytes that are not UTF-8 (a Latin-1 UID quoted, each
// byte three once repaired), is cut after its repair at a character's end: the answer reads.
TEST(IcsWireAnswers, ARepairedTextRefusesNoAnswer) {
  WireBytes b;
  b.u32(2).text(std::string(wire::kLongestWarning, '\xE9')).text("ok " + std::string(wire::kLongestWarning - 4, '\xE9'));
  const auto read = wire::decode(wire::AnswerKind::Events, b.u32(0).u32(0).bytes());
  ASSERT_TRUE(read);
  ASSERT_EQ(read->warnings.size(), 2u);
  for (const auto& w : read->warnings) {
    EXPECT_LE(w.size(), wire::kLongestWarning);
    EXPECT_GE(w.size(), wire::kLongestWarning - 2);
    EXPECT_EQ(w.size() % 3, 0u) << "cut inside a character";  // "ok " and U+FFFDs of three bytes each
  }
  EXPECT_TRUE(read->warnings[1].starts_with("ok \uFFFD"));
}

TEST(IcsWireAnswers, HowFarAnAnswerHasCome) {
  struct Case {
    const char* name;
    std::string bytes;
    wire::Progress progress;
  };
  const std::uint64_t most = wire::kMaxAnswerBytes;
  const std::vector<Case> cases = {
      {"part of a header", header('E', 4).substr(0, 15), wire::Progress::Incomplete},
      {"a header, the payload still coming", header('E', 4) + "ab", wire::Progress::Incomplete},
      {"the whole answer", header('E', 4) + "abcd", wire::Progress::Complete},
      {"a byte after the answer", header('E', 4) + "abcde", wire::Progress::Unreadable},
      {"another magic", header('E', 4, "NICX") + "abcd", wire::Progress::Unreadable},
      {"a kind that is none", header('X', 4) + "abcd", wire::Progress::Unreadable},
      {"a reserved byte set", header('E', 4, "NICS", 1) + "abcd", wire::Progress::Unreadable},
      {"64 MiB announced", header('N', most), wire::Progress::Incomplete},
      {"past 64 MiB announced", header('N', most + 1), wire::Progress::TooLarge},
      {"past 64 MiB with another magic", header('N', most + 1, "NICX"), wire::Progress::Unreadable},
  };
  for (const auto& c : cases) EXPECT_EQ(wire::answer_progress(c.bytes), c.progress) << c.name;
}

// Titles, ids, warnings, failures and names arrive as the feed had them; what is not UTF-8 in
// them (a Latin-1 "é", a lone continuation byte, a cut sequence) becomes U+FFFD.
TEST(IcsWireAnswers, EveryTextIsValidUtf8) {
  WireBytes events;
  events.u32(1).text("unknown ICS TZID Caf\xE9");
  events.u32(1).text("Caf\xE9 meeting").u8(0).u8(2);
  events.u32(1);
  occurrence(events, 0, "caf\xE9/\x80\xE2\x82");
  const auto read = wire::decode(wire::AnswerKind::Events, events.bytes());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->warnings, std::vector<std::string>{"unknown ICS TZID Caf\uFFFD"});
  ASSERT_EQ(read->events.size(), 1u);
  EXPECT_EQ(read->events[0].title, "Caf\uFFFD meeting");
  EXPECT_EQ(read->events[0].id, "caf\uFFFD/\uFFFD\uFFFD");

  const auto failure =
      wire::decode(wire::AnswerKind::Failure, WireBytes().u32(0).u32(2).text("outer").text("inner \xFF").bytes());
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->failure, (std::vector<std::string>{"outer", "inner \uFFFD"}));
  const auto name = wire::decode(wire::AnswerKind::Name, WireBytes().u32(0).u8(1).text("Caf\xE9").bytes());
  ASSERT_TRUE(name);
  EXPECT_EQ(name->name, "Caf\uFFFD");
}

}  // namespace
