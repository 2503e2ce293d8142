// Segment processing with a fake recogniser and a fake turn splitter over a real store: the
// silence gate, joining with the previous line, turns that straddle it, and failures.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "core/local_time.hpp"
#include "store/store.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/temp_env.hpp"
#include "transcriber/segment.hpp"

using namespace nimbrel;
using namespace nimbrel::transcriber;
using namespace std::chrono;
using nimbrel::testing::FakeBackend;
using nimbrel::testing::FakeTurnSplitter;
using nimbrel::testing::word_audio;
namespace fs = std::filesystem;

namespace {

// Feeds word audio segments to a SegmentProcessor, then compares what the store holds for the day,
// what the sink received and which last line the processor keeps. Processing is synchronous, so
// results are read right after each feed without waiting or locking. The last line carries over
// from one feed to the next, so the order and the start times of the feeds decide whether audio is
// joined. Tests steer the fake recogniser and splitter through script objects they share with
// them.
constexpr std::size_t kSecond = 16000;

// Places the parts end to end with no gap, so the sample offsets of a word are the sums of the
// lengths before it.
std::vector<float> concat(std::initializer_list<std::vector<float>> parts) {
  std::vector<float> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct EmittedSegment {
  ChunkKind kind;
  Chunk chunk;
};

class SegmentTest : public ::testing::Test {
 protected:
  // Members are built in order of declaration: the zone is set before times are converted, and the
  // folder exists before the store that uses it.
  nimbrel::testing::ScopedEnv tz{"TZ", std::string("Europe/Prague")};
  nimbrel::testing::TempDir temp;
  fs::path dir = temp.path() / "meetings";
  std::shared_ptr<Store> store = Store::create(dir);
  // Shared with the fakes, which the processor owns, so a test can still change answers or read
  // calls after the processor is built.
  std::shared_ptr<FakeBackend::Script> recogniser = std::make_shared<FakeBackend::Script>();
  std::shared_ptr<FakeTurnSplitter::Script> turns = std::make_shared<FakeTurnSplitter::Script>();
  TranscriberControl control{"en", {false, "/models/ggml-base.bin"}};
  std::vector<EmittedSegment> emitted;
  ChunkSink sink = [this](ChunkKind kind, const Chunk& chunk) { emitted.push_back({kind, chunk}); };
  std::optional<SegmentProcessor> processor;

  void SetUp() override { make_processor(true, true); }

  // Replacing the processor also discards its last line, but the scripts live on, so recorded
  // calls and queued answers carry over to the next one.
  void make_processor(bool with_backend, bool with_splitter) {
    processor.emplace(store, with_backend ? std::make_unique<FakeBackend>(recogniser) : nullptr,
                      with_splitter ? std::make_unique<FakeTurnSplitter>(turns) : nullptr);
  }

  // A wall-clock time of the test's zone on 2025-03-14.
  static SysNanos at(int h, int m, int s, int ms = 0) {
    // Prague is at UTC+1 on this date, so at(10, 0, 0) is 09:00 UTC; the day used for storing is
    // the local one.
    auto local = local_days{year{2025} / 3 / 14} + hours(h) + minutes(m) + seconds(s) + milliseconds(ms);
    return LocalTime::from_local(local_time<Nanos>(local)).utc;
  }

  void feed(std::vector<float> samples, SysNanos start) {
    Segment segment{std::move(samples), start, {}};
    // One sample at 16 kHz lasts 62,500 ns, so the duration is exact: 8000 samples give 500 ms.
    segment.duration = Nanos(segment.samples.size() * 62'500);
    processor->process(segment, control, sink);
  }

  static SysNanos end_of(SysNanos start, std::size_t samples) { return start + Nanos(samples * 62'500); }

  std::vector<TranscriptLine> day_lines() { return store->load_day(year{2025} / 3 / 14).value(); }
  // The store names the file after the local date, so this must match the date in at().
  fs::path day_file() { return dir / "2025-03-14.jsonl"; }
};

// ---- Silence gate and whole segments ----

TEST_F(SegmentTest, SilenceGate) {
  struct Case {
    const char* name;
    std::vector<float> samples;
    bool transcribed;
  };
  // The gate opens on loudness or on a peak. A lone sample of 0.05 in 16,000 gives an RMS of about
  // 0.0004, so only the peak can let this block through; being negative, it also shows that the
  // magnitude counts.
  std::vector<float> spike(kSecond, 0.0f);
  spike[100] = -0.05f;
  std::vector<float> small_spike(kSecond, 0.0f);
  small_spike[100] = 0.049f;
  const Case cases[] = {
      {"silence", std::vector<float>(kSecond, 0.0f), false},
      {"quiet hum", std::vector<float>(kSecond, 0.009f), false},
      {"quiet with a small click", small_spike, false},
      {"quiet with a click of 0.05", spike, true},
      {"RMS of 0.011", std::vector<float>(kSecond, 0.011f), true},
  };
  for (const auto& c : cases) {
    // The script keeps collecting calls, so without clearing, a transcribed case would be counted
    // again in the next one.
    recogniser->calls.clear();
    feed(c.samples, at(10, 0, 0));
    EXPECT_EQ(recogniser->calls.size(), c.transcribed ? 1u : 0u) << c.name;
  }
  recogniser->calls.clear();
  feed({}, at(10, 0, 0));
  EXPECT_TRUE(recogniser->calls.empty()) << "an empty segment is skipped";
}

TEST_F(SegmentTest, WithoutSplitterEachSegmentIsOneLineNeverJoined) {
  make_processor(true, false);
  const auto start = at(10, 0, 0);
  feed(word_audio(0, 500), start);  // 0.5 s: padded for recognition, stored with its own length
  // A gap of 100 ms would be joined if there were a splitter; without one, no last line is kept to
  // join to.
  feed(word_audio(1, 1000), end_of(start, 8000) + milliseconds(100));

  ASSERT_EQ(recogniser->calls.size(), 2u);
  // The 8000 samples are lengthened to 16,640 (1.04 s) for the recogniser only; the stored
  // duration stays 500 ms.
  EXPECT_EQ(recogniser->calls[0].samples, 16640u);
  EXPECT_EQ(recogniser->calls[0].language, "en");
  auto lines = day_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "alpha");
  EXPECT_EQ(lines[0].d, 500u);
  EXPECT_EQ(lines[0].t.utc, start);
  EXPECT_EQ(lines[1].text, "bravo");
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[0].kind, ChunkKind::New);
  EXPECT_EQ(emitted[0].chunk.lang, "en");
  EXPECT_EQ(emitted[1].chunk.lang, std::nullopt) << "the store leaves out a repeated language";
  EXPECT_EQ(emitted[1].chunk.duration, milliseconds(1000));
  EXPECT_FALSE(processor->last_line());
}

// ---- Joining ----

TEST_F(SegmentTest, JoinsWithinThreeSecondsOnTheSameDay) {
  struct Case {
    Nanos gap;
    bool joined;
  };
  // The limit works in whole milliseconds: 3000.999 ms still joins and 3001 ms does not. A
  // negative gap, where the new segment starts before the last one ended, joins too.
  const Case cases[] = {{milliseconds(3000), true}, {milliseconds(3001), false}, {milliseconds(-200), true},
                        {milliseconds(0), true}, {milliseconds(3000) + microseconds(999), true}};
  int minute = 0;
  for (const auto& c : cases) {
    turns->blocks.clear();
    // Cases start two minutes apart, far beyond the joining limit, and stay within one day.
    const auto first = at(11, minute += 2, 0);
    feed(word_audio(0, 1000), first);
    const auto second = end_of(first, kSecond) + c.gap;
    feed(word_audio(1, 1000), second);
    ASSERT_EQ(turns->blocks.size(), 2u);
    // The splitter sees the old audio, 3200 samples (0.2 s) of silence and the new audio, 35,200
    // in all. The silence has this length whatever the real gap, even a negative one.
    EXPECT_EQ(turns->blocks[1].size(), c.joined ? kSecond + 3200 + kSecond : kSecond) << c.gap.count() << " ns";
    processor->forget_last_line();
  }
}

TEST_F(SegmentTest, NeverJoinsAcrossLocalMidnight) {
  // The first segment ends at 23:59:59.900. The 200 ms gap is well within the limit, so only the
  // change of day prevents joining.
  const auto before = at(23, 59, 59, 400);
  feed(word_audio(0, 500), before);
  feed(word_audio(1, 500), end_of(before, 8000) + milliseconds(200));  // 00:00:00.100 the next day
  ASSERT_EQ(turns->blocks.size(), 2u);
  EXPECT_EQ(turns->blocks[1].size(), 8000u);
}

TEST_F(SegmentTest, StraddlingTurnRewritesThePreviousLine) {
  // This line gives the day its language, so the store leaves "en" out of the lines that follow.
  ASSERT_TRUE(store->append(LocalTime::from_utc(at(9, 0, 0)), 1000, "earlier", "en"));
  const auto first = at(10, 0, 0);
  feed(word_audio(0, 1000), first);
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].chunk.lang, std::nullopt) << "the day's language is already en";

  const auto second = end_of(first, kSecond) + milliseconds(1500);
  feed(word_audio(1, 1000), second);  // one turn over the whole joined block

  ASSERT_EQ(recogniser->calls.size(), 2u);
  EXPECT_EQ(recogniser->calls[1].heard, "alpha bravo") << "the previous line's audio is recognised again";
  auto lines = day_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].text, "alpha bravo");
  EXPECT_EQ(lines[1].t.utc, first);
  // The duration follows the clock, 1000 + 1500 + 1000 ms, although the joined audio is only 2.2 s
  // long because the pause was replaced by 0.2 s of silence.
  EXPECT_EQ(lines[1].d, 3500u);
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[1].kind, ChunkKind::Updated);
  EXPECT_EQ(emitted[1].chunk.start, lines[1].t);
  EXPECT_EQ(emitted[1].chunk.duration, milliseconds(3500));
  EXPECT_EQ(emitted[1].chunk.lang, "en") << "the stored line has none: the recogniser's language";

  ASSERT_TRUE(processor->last_line());
  EXPECT_EQ(processor->last_line()->start.utc, first);
  EXPECT_EQ(processor->last_line()->samples.size(), kSecond + 3200 + kSecond);
  EXPECT_TRUE(processor->last_line()->stored);
}

TEST_F(SegmentTest, StraddlingTurnAppendsWhenThePreviousLineWasFilteredOut) {
  // Queued answers are used up first; after this one the fake goes back to naming the words it
  // hears.
  recogniser->answers.push_back(BackendOutput{"[Music]", "en"});
  const auto first = at(10, 0, 0);
  feed(word_audio(0, 1000), first);
  EXPECT_TRUE(emitted.empty());
  ASSERT_TRUE(processor->last_line());
  // Filtered audio is still kept as the last line, marked as not stored, so later speech can be
  // recognised together with it.
  EXPECT_FALSE(processor->last_line()->stored);

  feed(word_audio(1, 1000), end_of(first, kSecond) + milliseconds(500));
  auto lines = day_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "alpha bravo");
  EXPECT_EQ(lines[0].t.utc, first);
  EXPECT_EQ(lines[0].d, 2500u);
  ASSERT_EQ(emitted.size(), 1u);
  // With no stored line to rewrite, the joined text is appended and announced as new, though it
  // starts at the first segment's time.
  EXPECT_EQ(emitted[0].kind, ChunkKind::New);
  EXPECT_EQ(emitted[0].chunk.lang, "en");
  EXPECT_TRUE(processor->last_line()->stored);
}

TEST_F(SegmentTest, TurnsBeforeTheNewAudioAreSkippedAndLaterOnesAreLines) {
  const auto first = at(10, 0, 0);
  feed(word_audio(0, 1000), first);
  // The joined block: alpha (16000), silence (3200), bravo then charlie (16000 each).
  turns->answer = [](std::span<const float>) -> Result<std::vector<SpeakerTurn>> {
    // The new audio begins at 19,200, so the first two turns end before or exactly there and are
    // skipped. The third starts 200 samples early, inside the silence, and its line is timed from
    // the start of the new audio.
    return std::vector<SpeakerTurn>{{0, 16000, 0}, {16000, 19200, 1}, {19000, 35200, 1}, {35200, 51200, 0}};
  };
  const auto second = end_of(first, kSecond) + milliseconds(1000);
  feed(concat({word_audio(1, 1000), word_audio(2, 1000)}), second);

  auto lines = day_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text, "alpha");
  EXPECT_EQ(lines[1].text, "bravo");
  EXPECT_EQ(lines[1].t.utc, second);
  EXPECT_EQ(lines[1].d, 1000u);
  EXPECT_EQ(lines[2].text, "charlie");
  // Offsets count from the new audio: (35,200 - 19,200) / 16,000 is 1 s after the second segment's
  // start.
  EXPECT_EQ(lines[2].t.utc, second + milliseconds(1000));
  // The last turn proposes the next last line: charlie's part.
  ASSERT_TRUE(processor->last_line());
  EXPECT_EQ(processor->last_line()->start.utc, second + milliseconds(1000));
  EXPECT_EQ(processor->last_line()->end, second + milliseconds(2000));
  EXPECT_EQ(processor->last_line()->samples.size(), kSecond);
}

TEST_F(SegmentTest, LastTurnInsideThePreviousLineProposesNothing) {
  const auto first = at(10, 0, 0);
  feed(word_audio(0, 1000), first);
  turns->answer = [](std::span<const float>) -> Result<std::vector<SpeakerTurn>> {
    // No turn reaches the new audio, so it yields no line, and the earlier last line is not kept
    // either.
    return std::vector<SpeakerTurn>{{0, 16000, 0}};
  };
  feed(word_audio(1, 1000), end_of(first, kSecond) + milliseconds(1000));
  EXPECT_EQ(day_lines().size(), 1u);
  EXPECT_FALSE(processor->last_line());
}

TEST_F(SegmentTest, TooLongALastLineIsDropped) {
  const auto first = at(10, 0, 0);
  feed(word_audio(0, 23000), first);  // 368,000 samples
  ASSERT_TRUE(processor->last_line());
  // The join is still stored; the limit only decides whether the line stays open. 368,000 + 3200 +
  // 16,000 samples exceed the 384,000 that make 24 s.
  feed(word_audio(1, 1000), end_of(first, 23 * kSecond));  // joined: 387,200 samples
  EXPECT_EQ(day_lines().at(0).text, "alpha bravo");
  EXPECT_FALSE(processor->last_line()) << "longer than 24 s";
  turns->blocks.clear();
  // The gap is only 200 ms, so this would have joined had the last line been kept.
  feed(word_audio(2, 1000), end_of(first, 24 * kSecond) + milliseconds(200));
  ASSERT_EQ(turns->blocks.size(), 1u);
  EXPECT_EQ(turns->blocks[0].size(), kSecond) << "a fresh line";
}

TEST_F(SegmentTest, AutoLanguageStoresTheDetectedOne) {
  control.set_language("auto");
  recogniser->detected = "de";
  feed(word_audio(0, 1000), at(10, 0, 0));
  // The recogniser is asked for "auto" itself; the language it reports is what reaches the store.
  EXPECT_EQ(recogniser->calls.at(0).language, "auto");
  EXPECT_EQ(day_lines().at(0).lang, "de");
}

// ---- Failures ----

TEST_F(SegmentTest, SplitterFailureTranscribesTheSegmentWhole) {
  nimbrel::testing::CapturedLog log("nimbrel::transcriber");
  turns->answer = [](std::span<const float>) -> Result<std::vector<SpeakerTurn>> { return fail("no logits"); };
  feed(concat({word_audio(0, 1000), word_audio(1, 1000)}), at(10, 0, 0));
  EXPECT_EQ(day_lines().at(0).text, "alpha bravo");
  // Without turns there is no known last speaker's part, so nothing is left open for joining.
  EXPECT_FALSE(processor->last_line());
  EXPECT_NE(log.text().find("diarizer failed (no logits); transcribing the segment unsplit"), std::string::npos);

  turns->answer = [](std::span<const float>) -> Result<std::vector<SpeakerTurn>> { return std::vector<SpeakerTurn>{}; };
  // It starts 1 s after the previous segment's end, yet becomes a line of its own because the
  // failure left no last line.
  feed(word_audio(2, 1000), at(10, 0, 3));
  EXPECT_EQ(day_lines().at(1).text, "charlie") << "no turns: the segment whole";
  EXPECT_FALSE(processor->last_line());
}

TEST_F(SegmentTest, RecogniserFailureAndFilteredTextStoreNothing) {
  nimbrel::testing::CapturedLog log("nimbrel::transcriber");
  make_processor(true, false);
  // Answers are taken in order, one per segment: a failure, a repetitive text (6 words, 1
  // distinct) and a subtitle credit.
  recogniser->answers.push_back(fail("decoder exploded"));
  recogniser->answers.push_back(BackendOutput{"yes yes yes yes yes yes", "en"});
  recogniser->answers.push_back(BackendOutput{"Titulky vytvořil Petr", "cs"});
  for (int i = 0; i < 3; ++i) feed(word_audio(0, 1000), at(10, 0, 2 * i));
  EXPECT_TRUE(day_lines().empty());
  EXPECT_TRUE(emitted.empty());
  EXPECT_NE(log.text().find("whisper error: decoder exploded"), std::string::npos);

  make_processor(false, false);
  feed(word_audio(0, 1000), at(10, 1, 0));
  EXPECT_TRUE(day_lines().empty()) << "without a back end nothing is recognised";
}

TEST_F(SegmentTest, FailedAppendStoresNothingAndTheLineCountsAsNotStored) {
  nimbrel::testing::CapturedLog log("nimbrel::transcriber");
  // A directory under the file's name makes opening it for writing fail.
  fs::create_directories(day_file());  // the day file cannot be written
  feed(word_audio(0, 1000), at(10, 0, 0));
  EXPECT_TRUE(emitted.empty());
  EXPECT_NE(log.text().find("transcript append failed: "), std::string::npos);
  ASSERT_TRUE(processor->last_line());
  // The audio is kept but marked as not stored, so a later join appends a line instead of updating
  // one that does not exist.
  EXPECT_FALSE(processor->last_line()->stored);
}

TEST_F(SegmentTest, FailedUpdateStartsAFreshLineWithTheNewAudio) {
  nimbrel::testing::CapturedLog log("nimbrel::transcriber");
  const auto first = at(10, 0, 0);
  feed(word_audio(0, 1000), first);
  // The line disappears from the store (the user purged it).
  ASSERT_TRUE(store->purge_day(year{2025} / 3 / 14));

  const auto second = end_of(first, kSecond) + milliseconds(500);
  // The turn covers the joined block, so the processor first tries to rewrite the purged line;
  // when that fails, it falls back to the new audio alone.
  feed(word_audio(1, 1000), second);
  EXPECT_NE(log.text().find("transcript update failed: "), std::string::npos);
  auto lines = day_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "bravo") << "the new audio on its own";
  EXPECT_EQ(lines[0].t.utc, second);
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[1].kind, ChunkKind::New);

  // Later speech joins the new line, which now exists.
  feed(word_audio(2, 1000), end_of(second, kSecond) + milliseconds(500));
  lines = day_lines();
  ASSERT_EQ(lines.size(), 1u);
  // The last line was replaced by the fallback's, so the purged "alpha" does not return when more
  // speech joins.
  EXPECT_EQ(lines[0].text, "bravo charlie");
  EXPECT_EQ(emitted.back().kind, ChunkKind::Updated);
}

// Listeners receive these exact strings, so new and rewritten lines must keep distinct names.
TEST(ChunkKind, EventNames) {
  EXPECT_EQ(event_name(ChunkKind::New), "transcript:line");
  EXPECT_EQ(event_name(ChunkKind::Updated), "transcript:line_updated");
}

}  // namespace
