// Live sessions against a hand-written agent that writes what no agent on the SDK would
// (tests/acp/hostile_agent.mjs): lines nested past any sensible depth, lines of 100 MB without
// an end on either stream, an update in the same write as the answer to "session/load", and a
// chunk after its turn was cancelled.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/acp_agents.hpp"
#include "tests/support/temp_env.hpp"

namespace {

using namespace nimbrel::agents;
using namespace std::chrono_literals;
using nimbrel::testing::AcpSessions;
using nlohmann::json;

constexpr const char* kHostileSession = "20250301T150210337";
constexpr const char* kHostileSpan = AcpSessions::kSpan;
constexpr std::size_t kMiB = 1024 * 1024;

// The texts of the message chunks among `events` (broadcast or logged).
template <class Events>
std::vector<std::string> chunk_texts(const Events& events) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (e.value("type", std::string()) == "message_chunk") out.push_back(e.value("text", std::string()));
  return out;
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// This program's resident memory, in bytes.
std::size_t resident() {
  std::ifstream in("/proc/self/statm");
  std::size_t size = 0, pages = 0;
  in >> size >> pages;
  return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// The highest resident memory seen, sampled every 100 ms from construction to `peak`.
class MemorySampler {
 public:
  MemorySampler()
      : thread_([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            sample();
            std::this_thread::sleep_for(100ms);
          }
        }) {}
  std::size_t peak() {
    thread_.request_stop();
    thread_.join();
    sample();
    return peak_;
  }

 private:
  void sample() { peak_ = std::max(peak_.load(), resident()); }
  std::atomic<std::size_t> peak_{0};
  std::jthread thread_;
};

class HostileAgent : public ::testing::Test, public AcpSessions {
 protected:
  // Sends a prompt and waits for its turn to end (the session's `idle`-th "idle").
  void prompt(const std::string& text, std::size_t idle) {
    ASSERT_TRUE(send(kHostileSession, SessionCmd::prompt(text)));
    ASSERT_TRUE(wait_state(kHostileSession, "idle", idle));
  }
};

TEST_F(HostileAgent, LinesNestedTooDeepAreSkippedAndTheSessionGoesOn) {
  // A tool call whose raw input, an answer without an id and the prompt's own answer whose
  // error data are nested 100,000 deep; each would take the program's stack as read before.
  nimbrel::testing::CapturedLog logs("nimbrel::agents");
  spawn(params(kHostileSession, hostile_agent()));
  ASSERT_TRUE(wait_state(kHostileSession, "idle"));
  ASSERT_NO_FATAL_FAILURE(prompt("deep", 2));
  EXPECT_EQ(count(logs.text(), "agent wrote a line nesting deeper than 64 levels, skipped: "), 3u) << logs.text().substr(0, 2000);
  ASSERT_NO_FATAL_FAILURE(prompt("hello", 3));
  // The refused answer left the turn waiting for the real one, which ended it.
  EXPECT_EQ(chunk_texts(events(kHostileSession)), (std::vector<std::string>{"still alive", "echo: hello"}));
  EXPECT_EQ(states(kHostileSession), (std::vector<std::string>{"starting", "idle", "running", "idle", "running", "idle"}));
  ASSERT_TRUE(send(kHostileSession, SessionCmd::stop()));
  ASSERT_TRUE(wait_dead(kHostileSession));
}

TEST_F(HostileAgent, AnUnendedLineOfAHundredMegabytesStaysWithinItsCap) {
  nimbrel::testing::CapturedLog logs("nimbrel::agents");
  spawn(params(kHostileSession, hostile_agent()));
  ASSERT_TRUE(wait_state(kHostileSession, "idle"));
  struct Case {
    const char* script;
    std::string logged;
  } cases[] = {
      // Dropped, and the protocol reads on from the next line.
      {"long-out", "agent wrote a line of more than 33554432 bytes on its standard output; dropped up to its end"},
      // Its first 4 KiB, for the log and the tail.
      {"long-err", "[Hostile] " + std::string(4096, 'x') + "…\n"},
  };
  std::size_t idle = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const std::size_t before = resident();
    MemorySampler sampler;
    ASSERT_NO_FATAL_FAILURE(prompt(c.script, ++idle));
    const std::size_t peak = sampler.peak();
    EXPECT_LE(peak, before + 64 * kMiB) << "resident memory rose by " << (peak - before) / kMiB << " MiB";
    EXPECT_EQ(chunk_texts(events(kHostileSession)).back(), "after the long line");
    EXPECT_EQ(count(logs.text(), c.logged), 1u);
  }
  EXPECT_EQ(logs.text().find(std::string(4097, 'x')), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(prompt("hello", ++idle));
  EXPECT_EQ(chunk_texts(events(kHostileSession)).back(), "echo: hello");
  ASSERT_TRUE(send(kHostileSession, SessionCmd::stop()));
  ASSERT_TRUE(wait_dead(kHostileSession));
}

TEST_F(HostileAgent, AnUpdateInTheSameWriteAsTheLoadAnswerIsShownAndLoggedOnce) {
  // Three restarts that load the agent's session, each as soon as the one before is no longer
  // live (as agent_restart allows): the chunk behind each answer is kept, the replay is not,
  // and no "dead" of an earlier task comes after a later one's "starting".
  constexpr std::size_t kRuns = 3;
  // The session was logged before (a restart needs its log).
  ASSERT_TRUE(log(kHostileSession).write_meta(
      Meta{"hostile", "Standup", NameSource::Auto, std::nullopt, home.scratch().string(), "", "hostile"}));
  for (std::size_t run = 1; run <= kRuns; ++run) {
    auto p = params(kHostileSession, hostile_agent());
    p.acp_session_id = "hostile";
    p.initial = InitialPrompt{"Continue working on this meeting.", "", ""};
    spawn(std::move(p));
    ASSERT_TRUE(wait_for(kHostileSession, [&](const std::vector<json>& events) {
      return std::ranges::count(chunk_texts(events), std::string("right after the load")) == static_cast<long>(run);
    })) << "run " << run;
    ASSERT_TRUE(wait_state(kHostileSession, "idle", run));
    ASSERT_TRUE(send(kHostileSession, SessionCmd::stop()));
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (state->agents->live_status(kHostileSpan, kHostileSession) && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  }
  ASSERT_TRUE(wait_state(kHostileSession, "dead", kRuns));
  std::vector<std::string> want;
  for (std::size_t run = 0; run < kRuns; ++run) want.insert(want.end(), {"starting", "idle", "dead"});
  EXPECT_EQ(states(kHostileSession), want);
  const std::vector<std::string> kept(kRuns, "right after the load");
  EXPECT_EQ(chunk_texts(events(kHostileSession)), kept);
  auto logged = log(kHostileSession).read();
  ASSERT_TRUE(logged);
  EXPECT_EQ(chunk_texts(logged->events), kept);
}

TEST_F(HostileAgent, AChunkAfterACancelledTurnLeavesTheSessionIdle) {
  auto gate = home.scratch() / "gate";
  auto p = params(kHostileSession, hostile_agent({{"HOSTILE_GATE", gate.string()}}));
  p.initial = InitialPrompt{"wait", "", ""};
  spawn(std::move(p));
  ASSERT_TRUE(wait_chunk(kHostileSession, "waiting"));
  ASSERT_TRUE(send(kHostileSession, SessionCmd::cancel()));
  ASSERT_TRUE(wait_state(kHostileSession, "idle"));
  // Now, with no turn in flight, the agent sends two chunks; once the second is out, the first
  // has been handled whole.
  nimbrel::testing::write_file(gate, "");
  ASSERT_TRUE(wait_chunk(kHostileSession, "later chunk"));
  EXPECT_EQ(state->agents->live_status(kHostileSpan, kHostileSession)->state, SessionState::Idle);
  EXPECT_EQ(states(kHostileSession), (std::vector<std::string>{"starting", "running", "idle"}));
  auto logged = log(kHostileSession).read();
  ASSERT_TRUE(logged);
  EXPECT_EQ(chunk_texts(logged->events), (std::vector<std::string>{"waiting", "late chunk", "later chunk"}));
  ASSERT_TRUE(send(kHostileSession, SessionCmd::stop()));
  ASSERT_TRUE(wait_dead(kHostileSession));
}

}  // namespace
