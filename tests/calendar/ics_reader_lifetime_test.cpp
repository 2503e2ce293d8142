// The feed readers' lives, looked at through /proc: a reader that ends while idle is reaped at
// once (no zombie); no reader, running or unreaped, outlives a restart (`execv` after the exit
// hook); a reader busy on an event ends when its program is killed (SIGKILL), although the thread
// that started it ended long before; and a reader may not dump core (no core handler runs for
// it). The restart and the killed program are this test program run again as a child.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <format>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "calendar/ics_feed_reader.hpp"
#include "calendar/ics_reader_process.hpp"
#include "core/child_keeper.hpp"
#include "tests/support/calendar_fixture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/ics_feed_text.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_env.hpp"

namespace {

using namespace calendar_test;
using namespace std::chrono_literals;
using calendar::ics::FeedReader;
using calendar::ics::FeedText;
using calendar::ics::ReaderProcess;
namespace wire = calendar::ics::wire;
using nimbrel::testing::eventually;
using nimbrel::testing::read_file;
using nimbrel::testing::TempDir;

constexpr const char* kRestartStage = "NIMBREL_TEST_RESTART";
constexpr const char* kHanging = "NIMBREL_TEST_READER_HANGING";

// A feed of one event on 2025-03-10 (UTC), its UID `uid`.
std::shared_ptr<const FeedText> one_event_feed(const std::string& uid) {
  return std::make_shared<const FeedText>(ics_feed_text(
      ics_vevent("UID:" + uid + "\r\nSUMMARY:Sync\r\nDTSTART:20250310T100000Z\r\nDTEND:20250310T110000Z\r\n")));
}

// This test program again, running only `test` (one of the disabled helpers below).
std::vector<std::string> helper_argv(const std::string& test) {
  return {"/proc/self/exe", "--gtest_also_run_disabled_tests", "--gtest_filter=ReaderLifetime." + test};
}

TEST(ReaderLifetime, AReaderThatEndsWhileIdleIsReapedAtOnce) {
  ScopedTz tz{"Europe/Prague"};
  FeedReader reader(NIMBREL_ICS_READER, kRoomyWalls);
  const auto text = one_event_feed("normal");
  ASSERT_TRUE(reader.events(text, day("2025-03-10")));
  const auto children = test::children_of(::getpid());
  ASSERT_EQ(children.size(), 1u);  // the idle reader, kept for the next day
  // It ends while idle, as it does by itself after kIdleExit: gone at once, not left a zombie.
  ASSERT_EQ(::kill(children[0].first, SIGTERM), 0);
  EXPECT_TRUE(eventually([] { return test::children_of(::getpid()).empty(); })) << "a reader not reaped";
  // The next day is read by a new reader.
  auto again = reader.events(text, day("2025-03-10"));
  ASSERT_TRUE(again) << again.error().describe();
  EXPECT_EQ(again->size(), 1u);
}

// The descriptors this process holds, each by its number and what it refers to (a pipe or a
// socket by its inode, a pidfd by its process too), so that one closed and another opened under
// its number are told apart; not those of this look itself (into /proc).
std::set<std::string> open_descriptors() {
  std::set<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string fd = entry.path().filename().string();
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (target.starts_with("/proc/")) continue;
    std::string name = fd + " " + target;
    if (name.ends_with("anon_inode:[pidfd]")) {
      std::istringstream info(read_file("/proc/self/fdinfo/" + fd));
      for (std::string line; std::getline(info, line);)
        if (line.starts_with("Pid:")) name += " " + line;
    }
    out.insert(std::move(name));
  }
  return out;
}

// The descriptors of `now` that `before` did not hold.
std::vector<std::string> added(const std::set<std::string>& before, const std::set<std::string>& now) {
  std::vector<std::string> out;
  std::ranges::set_difference(now, before, std::back_inserter(out));
  return out;
}

// A reader that idles out (it ends by itself after its idle time) is let go by its holder at once:
// its pipes, its pidfds and its note are closed, not kept until its text is read again.
TEST(ReaderLifetime, AReaderThatIdlesOutLeavesNoDescriptorOpen) {
  ScopedTz tz{"Europe/Prague"};
  nimbrel::testing::ScopedEnv idle("NIMBREL_TEST_READER_IDLE", "1");
  const auto text = one_event_feed("normal");
  {
    // The child keeper, made on a program's first reader, keeps a descriptor of its own for the
    // program's life: a reader read and let go first, so that only the next reader's are counted.
    FeedReader first(NIMBREL_ICS_TEST_READER);
    ASSERT_TRUE(first.events(text, day("2025-03-10")));
  }
  ASSERT_TRUE(eventually([] { return test::children_of(::getpid()).empty(); })) << "a reader not reaped";
  FeedReader reader(NIMBREL_ICS_TEST_READER);
  // The child keeper may still be closing the first reader's descriptors here: what is checked
  // is that none the next read opens stays open once its reader idles out.
  const auto before = open_descriptors();
  ASSERT_TRUE(reader.events(text, day("2025-03-10")));
  EXPECT_FALSE(added(before, open_descriptors()).empty());  // the idle reader's, kept for the next day
  EXPECT_TRUE(eventually([] { return test::children_of(::getpid()).empty(); })) << "a reader that did not idle out";
  EXPECT_TRUE(eventually([&] { return added(before, open_descriptors()).empty(); }, 30s))
      << "still open: " << ::testing::PrintToString(added(before, open_descriptors()));
  // The next day is read by a new reader.
  auto again = reader.events(text, day("2025-03-11"));
  ASSERT_TRUE(again) << again.error().describe();
}

// Run by NoReaderOutlivesARestart: a program with an idle reader restarts as the shell does (the
// exit hook, then execv of itself); after the restart it has no child at all.
TEST(ReaderLifetime, DISABLED_RestartingProgram) {
  const char* stage = std::getenv(kRestartStage);
  if (!stage) GTEST_SKIP() << "run by NoReaderOutlivesARestart";
  if (std::string_view(stage) == "before") {
    FeedReader reader(NIMBREL_ICS_READER, kRoomyWalls);
    ASSERT_TRUE(reader.events(one_event_feed("normal"), day("2025-03-10")));
    ASSERT_EQ(test::children_of(::getpid()).size(), 1u);
    end_all_kept();  // the program's exit hook
    ::setenv(kRestartStage, "after", 1);
    auto argv = helper_argv("DISABLED_RestartingProgram");
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    FAIL() << "execv failed";
  }
  std::string left;
  for (const auto& [pid, state] : test::children_of(::getpid())) left += std::format(" {} ({})", pid, state);
  EXPECT_TRUE(left.empty()) << "children after the restart:" << left;
}

TEST(ReaderLifetime, NoReaderOutlivesARestart) {
  TempDir dir;
  const auto out = dir.path() / "restart.txt";
  const pid_t program = test::spawn(helper_argv("DISABLED_RestartingProgram"), {{kRestartStage, "before"}}, out);
  EXPECT_EQ(test::wait_exit(program, 120s), 0) << read_file(out);
  EXPECT_NE(read_file(out).find("[  PASSED  ] 1 test"), std::string::npos) << read_file(out);
}

// Run by AReaderEndsWithItsProgramKilled: a reader started from a thread that ends once the reader
// has answered (as the task pool's threads end when idle), then asked a day on which it waits
// for ever.
TEST(ReaderLifetime, DISABLED_KilledProgram) {
  if (!std::getenv(kHanging)) GTEST_SKIP() << "run by AReaderEndsWithItsProgramKilled";
  const auto text = one_event_feed("hang-1");
  std::optional<ReaderProcess> reader;
  std::thread([&] {
    auto started = ReaderProcess::start(NIMBREL_ICS_TEST_READER);
    ASSERT_TRUE(started) << started.error().describe();
    reader.emplace(std::move(*started));
    ASSERT_TRUE(reader->ask(wire::Request{wire::Request::Kind::Name, {}, {}}, text->text));
  }).join();
  ASSERT_TRUE(reader);
  // Waits until the program is killed (or the event's wall-clock limit ends the reader).
  [[maybe_unused]] auto answer = reader->ask(wire::Request{wire::Request::Kind::Day, day("2025-03-10"), {}}, text->text);
}

TEST(ReaderLifetime, AReaderEndsWithItsProgramKilled) {
  TempDir dir;
  const auto hanging = dir.path() / "hanging";
  const auto out = dir.path() / "killed.txt";
  // An orphan comes to this process, which can then wait for the reader.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const pid_t program = test::spawn(helper_argv("DISABLED_KilledProgram"), {{kHanging, hanging.string()}}, out);
  std::string note;
  ASSERT_TRUE(eventually([&] {
    note = read_file(hanging);
    return note.ends_with('\n');
  })) << read_file(out);
  ASSERT_EQ(::kill(program, SIGKILL), 0);
  EXPECT_EQ(test::wait_exit(program, 60s), 128 + SIGKILL);

  pid_t reader = 0;
  int dumpable = -1;
  std::istringstream(note) >> reader >> dumpable;
  ASSERT_GT(reader, 0) << note;
  EXPECT_EQ(dumpable, 0);
  const auto end = test::wait_exit(reader, 60s);
  if (!end) {
    ::kill(reader, SIGKILL);
    test::wait_exit(reader, 60s);
  }
  EXPECT_EQ(end, 128 + SIGKILL) << "the reader outlived its program";
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
