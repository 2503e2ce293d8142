#pragma once
// The agent sessions' part of the shared state: the sessions live in this process, each reached
// through its `SessionHandle`, and the agent catalog last detected.
//
// Threads and locks: the commands (main thread and the task pool) and the session tasks use it
// from any thread. The sessions map has one mutex; while holding it, `live_status` takes a
// session's state lock and `queue_snapshot` its queue lock (always in that order), and `retire`
// runs a task's last announcement ("dead", which takes the state lock and is broadcast but not
// logged). The catalog slot has a mutex of its own, held only to copy or replace the catalog.
// No lock here is held while a log is written.
//
// Everything the shared state needs to build and destroy one lives in this header; `attach`
// gives the shared state its part.
//
// `agents_state`: `AgentsState` (in `AppState`, made by `build_state` from the header alone): the
// live `SessionHandle`s under one mutex (then a session's state or queue lock), a command channel
// of 16 per session (`core/channel`, `try_send` never waits), and the catalog slot. `publish`:
// `push_event` (stamp, append when kept, broadcast "agent:update"), `set_status`,
// `apply_agent_title`, `agents_dir`.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/defs.hpp"
#include "agents/agent_event.hpp"
#include "core/channel.hpp"
#include "core/locked.hpp"

namespace nimbrel {
struct AppState;
}

namespace nimbrel::agents {

// A command for a live session's task.
struct SessionCmd {
  enum class Kind { Prompt, Cancel, Stop };
  Kind kind;
  std::string text;  // the prompt of a Prompt

  static SessionCmd prompt(std::string text) { return {Kind::Prompt, std::move(text)}; }
  static SessionCmd cancel() { return {Kind::Cancel, {}}; }
  static SessionCmd stop() { return {Kind::Stop, {}}; }
};

// Room for unread commands in a session's channel.
inline constexpr std::size_t kCommandCapacity = 16;

// A doorbell: one thread waits until any of its sources rings. Take `count()` before looking at
// the sources, then `wait(count)`: a ring in between is not missed.
class Wake {
 public:
  std::uint64_t count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }
  void ring() {
    std::lock_guard lock(mutex_);
    ++count_;
    cv_.notify_all();
  }
  // Returns once rung after `seen` was taken.
  void wait(std::uint64_t seen) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return count_ != seen; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t count_ = 0;
};

// What reaches a live session's task beside its command channel: Stop, as a flag that no full
// channel can drop, and the doorbell the task waits on (rung by every command, by Stop and when
// the handle goes).
struct SessionSignal {
  std::atomic<bool> stop{false};
  Wake wake;
  // Set (under the sessions lock) when a newer task under the same ids took the entry over.
  bool superseded = false;
};

// The session's state, shared by its handle, its task and the protocol handlers.
using StateCell = std::shared_ptr<Locked<SessionState>>;
// Prompts waiting for the running turn to end, oldest first.
using PromptQueue = std::shared_ptr<Locked<std::deque<std::string>>>;

// The live entry of one session.
struct SessionHandle {
  std::string span_id;
  std::string session_id;
  std::string agent_id;
  std::string name;  // the display name while live
  Sender<SessionCmd> commands;
  StateCell state;
  PromptQueue queue;
  std::shared_ptr<SessionSignal> signal;
};

// A copy of one live session of a span.
struct LiveSession {
  std::string session_id;
  std::string agent_id;
  std::string name;
  SessionState state;
};

struct LiveStatus {
  std::string agent_id;
  SessionState state;
};

class AgentsState {
 public:
  // Registers a live session under (span id, session id), replacing (and dropping) any entry
  // already there.
  void insert(SessionHandle handle);
  // The agent and state of a live session; none when it is not live.
  std::optional<LiveStatus> live_status(std::string_view span_id, std::string_view session_id);
  // A copy of the session's waiting prompts; empty when it is not live.
  std::vector<std::string> queue_snapshot(std::string_view span_id, std::string_view session_id);
  // The live sessions of a span (in no particular order).
  std::vector<LiveSession> live_sessions_for_span(std::string_view span_id);
  // Renames a live session; nothing when it is not live.
  void set_live_name(std::string_view span_id, std::string_view session_id, std::string name);
  // Offers a command without waiting: false (the command dropped) when the session is not
  // live, already holds kCommandCapacity unread commands, or its task has gone. Stop is raised
  // as the session's flag instead and reaches every live session, however full its channel.
  bool send(std::string_view span_id, std::string_view session_id, SessionCmd command);
  // Forgets a live session; dropping its handle drops its sending end of the command channel.
  void remove(std::string_view span_id, std::string_view session_id);
  // Ends the registration of the session task whose handle holds `owner` (its signal): forgets
  // its entry if it is still there (a deleted session's is gone already) and runs `announce`
  // while holding the sessions lock, so no newer task under the same ids is registered, and
  // announced, in between. When a newer task holds the entry or took it over from this one (a
  // restart), nothing is removed or announced. True when announced.
  bool retire(std::string_view span_id, std::string_view session_id, const SessionSignal& owner,
              const std::function<void()>& announce);

  // The catalog last detected, if any; replacing it.
  std::optional<AgentsCatalog> catalog() const { return catalog_.get(); }
  void set_catalog(AgentsCatalog catalog) { catalog_.set(std::move(catalog)); }

 private:
  using Key = std::pair<std::string, std::string>;
  SessionHandle* find_locked(std::string_view span_id, std::string_view session_id);

  std::mutex sessions_mutex_;
  std::map<Key, SessionHandle, std::less<>> sessions_;
  Locked<std::optional<AgentsCatalog>> catalog_;
};

// Gives `state` its agent sessions' part, empty. Start-up and every program that dispatches
// page commands call it once, after `build_state`.
void attach(AppState& state);

}  // namespace nimbrel::agents
